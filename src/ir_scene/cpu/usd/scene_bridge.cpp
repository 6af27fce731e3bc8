// The scene bridge: walk, prototypes and placements, threaded extraction,
// meshes and instances, curves, point instancers, lights and cameras.

#include "ir_scene/cpu/usd/scene_bridge.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/assert.h"
#include "common/format.h"
#include "common/hash.h"
#include "common/memory.h"
#include "common/workers.h"
#include "ir_scene/gpu/fallback_lights.h"
#include "ir_scene/gpu/framing.h"
#include "ir_scene/cpu/usd/schema_binding.h"
#include "ir_scene/cpu/usd/schema_lux_internal.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/schema_shade_internal.h"
#include "logging/logger.h"
#include "maths/maths.h"
#include "nodes/schema.h"

namespace usd {

using logging::Category;
using F3 = std::array<float, 3>;
using V3 = maths::Vec3;

namespace {

// Converts a composed USD stage into the renderer's flat scene. One pass over the stage's prims
// sorts them into prototypes (lists of gprims), placements that name a prototype by its index, and
// path lists for curves, lights and cameras; a Bridge_State carries all this through one
// conversion. Prototypes are then extracted to meshes, on several threads when there are more than
// three, and the later steps run in turn on the calling thread. Their order matters: meshes and
// curves compile the materials and gather the bounds that the default material, the function list
// and the framing camera depend on.
constexpr float PI_F = 3.14159265f;

// ---------------------------------------------------------------------------
// Small vector and matrix helpers. Matrices are usd::Matrix4f read as
// column-major: m[c] is column c, m[3] the translation.

V3 _column(const Matrix4f& m, int c) { return {m.m[c][0], m.m[c][1], m.m[c][2]}; }
// `w` is the fourth element of the column: 0 for an axis, 1 for the translation. The light code
// instead hands back the value that the world matrix already had there.
void _set_column(Matrix4f* m, int c, V3 v, float w) {
    m->m[c][0] = v.x;
    m->m[c][1] = v.y;
    m->m[c][2] = v.z;
    m->m[c][3] = w;
}
// Affine only: the fourth row is ignored and nothing is divided by w. With a translation of
// (5,0,0) and a scale of 2, the point (1,0,0) gives 5 + 2 = 7 on x.
V3 _transform_point(const Matrix4f& m, V3 p) {
    return _column(m, 3) + _column(m, 0) * p.x + _column(m, 1) * p.y + _column(m, 2) * p.z;
}
// Whether the linear part of `m` has no usable inverse: its columns lie in
// one plane (or a line), measured independently of their lengths.
bool _flattening(const Matrix4f& m) {
    // Dividing by the three lengths makes the test independent of scale: a uniform scale of 0.001
    // has a determinant of 1e-9, but so is the product of its lengths, and it passes as
    // invertible. A scale of (1,1,0) gives 0 > 0, which is false, so it counts as flattening.
    const V3 c0 = _column(m, 0), c1 = _column(m, 1), c2 = _column(m, 2);
    const float det = maths::dot(c0, maths::cross(c1, c2));
    // Written as a negated "greater than" so that a NaN determinant also counts as flattening. The
    // second half catches determinants so small that their reciprocal overflows a float, for
    // example around 1e-39.
    return !(std::fabs(det) > 1e-6f * maths::length(c0) * maths::length(c1) * maths::length(c2)) ||
           !std::isfinite(1.0f / det);
}
// a after b: the column-major product a * b (b acts on a point first).
Matrix4f _compose(const Matrix4f& a, const Matrix4f& b) { return matrix4f_multiply(b, a); }
// Gate used before a matrix is stored for a gprim, a placement or a light; a single NaN or
// infinity in any of the sixteen elements rejects it.
bool _finite_matrix(const Matrix4f& m) {
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r)
            if (!std::isfinite(m.m[c][r])) return false;
    return true;
}
// A plain byte copy, so both matrix types must hold sixteen floats in the same column-major order.
maths::Mat4 _mat4(const Matrix4f& m) {
    maths::Mat4 out;
    std::memcpy(out.m, m.m, sizeof out.m);
    return out;
}
void _set_float4x4(float4x4* dst, const Matrix4f& m) { std::memcpy((void*)dst, m.m, 64); }
// Goes through an array of three floats so that exactly 12 bytes are written, whatever the size of
// V3.
void _set_packed3(packed_float3* dst, V3 v) {
    const F3 a = maths::array3(v);
    std::memcpy((void*)dst, a.data(), 12);
}

std::pmr::string _str(std::string_view s, std::pmr::memory_resource* a) { return std::pmr::string(s, a); }

// ---------------------------------------------------------------------------
// Bounds.

struct Bounds {
    // The box starts inside out (min above max), so the first point given to grow sets both ends.
    // A box that no point has reached can be told by min being greater than max.
    V3 min = {1e30f, 1e30f, 1e30f};
    V3 max = {-1e30f, -1e30f, -1e30f};
    bool valid = false;

    // Each axis is judged by itself: a point with a NaN on x still widens y and z. Infinite
    // coordinates do widen the box, and `valid` is set whatever the point held.
    void grow(V3 p) {
        for (float V3::*axis : {&V3::x, &V3::y, &V3::z}) {
            if (std::isnan(p.*axis)) continue;
            min.*axis = std::min(min.*axis, p.*axis);
            max.*axis = std::max(max.*axis, p.*axis);
        }
        valid = true;
    }
};

// ---------------------------------------------------------------------------
// Conversion records.

struct _Bridge_Gprim_Entry {
    Path_Id path = 0;
    // Takes the gprim into the space of its prototype, not of the world. It stays the identity for
    // a prototype made of one gprim found by the walk, whose whole transform is in the placement.
    Matrix4f transform = MATRIX4F_IDENTITY;
    // The material resolved for the gprim itself; 0 means unbound, here and in the other material
    // fields of the bridge.
    Path_Id material = 0;
    bool udim_split = false;
    // Index of the shared template this gprim is read from. It is filled in by
    // _bridge_extract_all_prototypes only when it takes the threaded route; with three prototypes
    // or fewer it stays 0 and is not read.
    int template_index = 0;
};

// Geometry that one or more placements share. Its index in Bridge_State::prototypes is its
// identity: placements, the lookup maps, the extraction outputs and the mesh table are all
// addressed by it, so entries must not be reordered or removed once added.
struct _Bridge_Prototype_Def {
    std::string_view name;  // token pool text
    Path_Id root_path = 0;
    std::vector<_Bridge_Gprim_Entry> gprims;
    Path_Id root_material = 0;  // the binding that the prototype's own placement carries
};

// One appearance of a prototype in the world. `prototype` indexes Bridge_State::prototypes,
// `transform` is the full world transform, and `material` is the binding found at the placing
// prim, which may replace some of the prototype's own materials later.
struct _Bridge_Instance_Placement {
    std::string name;
    int prototype = -1;
    Matrix4f transform = MATRIX4F_IDENTITY;
    Path_Id material = 0;
};

// Decides which gprims may share one template. `hash` holds either the hash of the referenced
// content or, for a gprim that cannot be shared, its path id; `is_local` keeps those two kinds of
// number from being mistaken for each other. `udim_split` is part of the key because extraction is
// told of it, so one template cannot serve both settings.
struct _Bridge_Gprim_Key {
    uint64_t hash = 0;
    bool udim_split = false;
    bool is_local = false;
    bool operator==(const _Bridge_Gprim_Key&) const = default;
};
// The multiplication spreads the hash, then the two flags are mixed into bits 1 and 0, so keys
// that differ only in a flag get different hashes.
struct _Bridge_Gprim_Key_Hash {
    size_t operator()(const _Bridge_Gprim_Key& k) const {
        return size_t((k.hash * common::FNV1A64_PRIME) ^ (uint64_t(k.udim_split) << 1) ^ uint64_t(k.is_local));
    }
};

// One distinct gprim to extract. With `sole_prototype` at 0 or above it goes straight into that
// prototype's output and `mesh` is left untouched; at -1 it is extracted untransformed into
// `mesh`, from which the assembly step copies it into each prototype that uses it.
struct _Bridge_Gprim_Template {
    Path_Id path = 0;
    Path_Id material = 0;
    bool udim_split = false;
    int sole_prototype = -1;
    bool extracted = false;
    Usd_Extracted_Mesh mesh;
};

// What the workers of both phases see. The pointers are borrowed from
// _bridge_extract_all_prototypes, which outlives the workers because they are joined before it
// goes on. The vectors must not be resized while a phase runs, since workers hold references into
// them.
struct _Bridge_Worker_Shared {
    Usd_Stage* stage = nullptr;
    const std::vector<_Bridge_Prototype_Def>* defs = nullptr;
    std::vector<_Bridge_Gprim_Template>* templates = nullptr;
    const std::vector<int>* assemble_list = nullptr;
    std::vector<Usd_Extracted_Mesh>* outputs = nullptr;
    // Bytes rather than std::vector<bool>: workers set flags of different prototypes at the same
    // time, which is only free of data races when each flag is its own memory location.
    std::vector<uint8_t>* outputs_ok = nullptr;
    double time = std::numeric_limits<double>::quiet_NaN();
    std::pmr::memory_resource* allocator = nullptr;
    std::mutex* mutex = nullptr;  // handed to every gprim append; the bridge passes none
    // Next task to hand out in each phase. A worker claims a task by fetch_add, so no two workers
    // get the same index and the outputs need no lock.
    std::atomic<int> next_template{0};
    std::atomic<int> next_assemble{0};
};

// Everything one conversion gathers and shares between its steps. The scene, the texture map and
// the material cache are borrowed from usd_convert_stage_to_gpu_scene and stay valid only for that
// call.
struct Bridge_State {
    Usd_Stage* stage = nullptr;
    std::pmr::memory_resource* allocator = nullptr;
    // NaN when the root layer gives no usable start time. Transforms, points, camera values and
    // other attributes are read at this one time, so the scene is a single moment of the stage.
    double time = std::numeric_limits<double>::quiet_NaN();
    bool z_up = false;
    uint32_t max_threads = BRIDGE_MAX_THREADS;

    std::vector<_Bridge_Prototype_Def> prototypes;
    std::vector<_Bridge_Instance_Placement> placements;
    std::vector<Path_Id> curve_paths, light_paths, camera_paths;
    // Used as a set: the targets of the point instancers' "prototypes" relationships. The walk
    // passes over these prims and what lies below them, as they appear only through their
    // instancer.
    std::unordered_map<Path_Id, bool> instancer_prototype_roots;
    // Three ways to find a prototype again: by the key that equal instances share, by the target
    // path of a point instancer, and by the content hash of a single gprim. The values index
    // `prototypes`, which only grows, so they stay valid.
    std::unordered_map<uint64_t, int> instance_key_to_prototype;
    std::unordered_map<Path_Id, int> instancer_target_to_prototype;
    std::unordered_map<uint64_t, int> gprim_hash_to_prototype;

    gpu_scene::Scene* scene = nullptr;
    Shade_Texture_Map* texture_map = nullptr;
    Bridge_Material_Cache* material_cache = nullptr;
    // World-space box around the placed meshes and the curves. It is complete only after both have
    // been built, and the default framing camera is placed from it.
    gpu_scene::Framing_Box bounds;
};

std::string_view _name_of(Usd_Stage* stage, Path_Id path) {
    return token_to_string(stage->token_pool, sdf_path_get_name_token(stage->path_table, path));
}
// Path id 0 gives an empty text instead of a table lookup.
std::string_view _path_text(Usd_Stage* stage, Path_Id path) {
    return path == 0 ? std::string_view() : sdf_path_to_string(stage->path_table, stage->token_pool, path);
}
std::string_view _type_of(Usd_Stage* stage, const Usd_Prim_Record* record) {
    return token_to_string(stage->token_pool, record->type_name);
}
// Folds "no binding found" into material 0, the value that the rest of the bridge tests for.
Path_Id _binding(Usd_Stage* stage, Path_Id prim) {
    auto [material, found] = usd_resolve_material_binding(stage, prim);
    return found ? material : 0;
}
// An unbound gprim has no textures to look at, so 0 answers false at once. The scratch memory of
// the query is given back when the scope ends.
bool _uses_udim(Usd_Stage* stage, Path_Id material) {
    if (material == 0) return false;
    common::Temp_Scope scope;
    return usd_material_uses_udim_textures(stage, material, scope.allocator());
}
Matrix4f _world(Bridge_State* st, Path_Id prim) {
    return usd_compute_scene_world_transform_f32(st->stage, prim, nullptr, st->time);
}

// The composed value of one attribute at the bridge's time; a blocked or
// missing value gives false.
bool _read_attribute(Usd_Stage* stage, Path_Id prim, std::string_view name, double time,
                     std::pmr::memory_resource* scratch, Sdf_Value* out) {
    // Looks the name up without adding it. A name the pool does not hold is treated as not
    // authored.
    auto [token, known] = token_find(stage->token_pool, name);
    if (!known) return false;
    Usd_Resolved_Value r = usd_resolve_attribute_with_layer_by_id(stage, prim, token, time, true, nullptr, scratch);
    if (!r.ok || r.source == Usd_Value_Source::Blocked) return false;
    *out = r.value;
    return true;
}

// ---------------------------------------------------------------------------
// Up axis and read time.

bool _root_stack_up_axis_is_z(Usd_Stage* stage) {
    // Without a layer stack the answer is false, which the rest of the bridge treats as Y up.
    if (stage->root_layer_stack == nullptr) return false;
    // The first layer in stack order that says Y or Z decides. A layer that says nothing, holds a
    // value that is not a token, or names some other axis is passed over: with "X", then "Z", then
    // "Y", the result is Z.
    for (const Pcp_Layer_Stack_Entry& e : stage->root_layer_stack->layers) {
        if (e.layer == nullptr) continue;
        auto [v, found] =
            sdf_layer_get_field_value(e.layer, PATH_ABSOLUTE_ROOT, token_id(Well_Known_Token::Up_Axis));
        if (!found || v.tag != Sdf_Value_Tag::Token) continue;
        std::string_view t = token_to_string(stage->token_pool, v.token);
        if (t == "Z" || t == "z") return true;
        if (t == "Y" || t == "y") return false;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Gprims of a subtree and the non-local hash.

bool _is_drawable_gprim(Usd_Stage* stage, const Usd_Prim_Record* r) {
    // The record must be active, defined and not abstract before its type, inherited visibility
    // and purpose are asked for. Only the default and render purposes are drawn, so proxy and
    // guide geometry stays out.
    if (r == nullptr || !r->active || r->abstract || !r->defined) return false;
    if (!usd_is_gprim_type(_type_of(stage, r))) return false;
    if (!usd_compute_visibility(stage, r->path)) return false;
    Usd_Purpose purpose = usd_compute_purpose(stage, r->path);
    return purpose == Usd_Purpose::Default || purpose == Usd_Purpose::Render;
}

// Bounds how many local transforms are multiplied for one gprim, counted from the gprim upwards.
constexpr int BRIDGE_MAX_RELATIVE_LEVELS = 32;

// `with_root`: the root's own local transform is part of the relative
// transforms (point-instancer prototypes; an instance's root transform is in
// its placement instead).
std::vector<_Bridge_Gprim_Entry> _bridge_collect_subtree_gprims(Bridge_State* st, Path_Id root, bool with_root) {
    // Returns the drawable gprims of a subtree, each with its transform relative to `root`, its
    // material and its UDIM flag. An empty result means that the subtree has nothing to draw, and
    // the callers then create no prototype for it.
    Usd_Stage* stage = st->stage;
    std::vector<_Bridge_Gprim_Entry> out;
    out.reserve(4);
    common::Temp_Scope scope;
    Slice<Path_Id> paths = usd_collect_subtree_prim_ids(stage, root, scope.allocator());
    for (Path_Id p : paths) {
        auto [r, found] = usd_stage_get_prim_by_id(stage, p);
        if (!found || !_is_drawable_gprim(stage, r)) continue;
        Matrix4d rel = MATRIX4D_IDENTITY;
        int levels = 0;
        // Climbs from the gprim towards the root and multiplies each parent on the right, so the
        // gprim's own transform acts on a point first. With a translation of 1 on the gprim and a
        // scale of 2 on its parent, the origin goes to 1 and then to 2.
        for (Path_Id level = p; level != PATH_ABSOLUTE_ROOT && level != PATH_EMPTY;
             level = sdf_path_get_parent(stage->path_table, level)) {
            // An instance's placement already carries the root's world transform; taking it in
            // here too would apply it twice.
            if (level == root && !with_root) break;
            Usd_Local_Transform local = usd_compute_local_transform(stage, level, st->time);
            if (levels < BRIDGE_MAX_RELATIVE_LEVELS) rel = matrix4d_multiply(rel, local.matrix);
            ++levels;
            // A prim that resets its transform stack ignores its ancestors, so the climb ends
            // there even if the root has not been reached.
            if (local.resets || level == root) break;
        }
        _Bridge_Gprim_Entry e;
        e.path = p;
        // The product is kept in double precision and narrowed once at the end, which avoids
        // adding up rounding over the levels. A finite double may still become infinite as a
        // float, so the check for finite values follows the narrowing.
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b) e.transform.m[a][b] = float(rel.m[a][b]);
        if (!_finite_matrix(e.transform)) {
            logging::warn(Category::USD, "Skipping gprim '%s': its transform is not finite", _path_text(stage, p));
            continue;
        }
        e.material = _binding(stage, p);
        e.udim_split = _uses_udim(stage, e.material);
        out.push_back(e);
    }
    return out;
}

// A node that stands for opinions written directly on the prim in the root layer stack, as against
// those brought in by a reference or another arc.
bool _node_is_local(Usd_Stage* stage, const Pcp_Node& n) {
    return n.arc == Pcp_Arc_Type::Local && n.layer_stack == stage->root_layer_stack;
}
bool _node_has_spec(const Pcp_Node& n) {
    LMK_ASSERT(n.layer != nullptr, "Sdf_Layer pointer is nil");
    return sdf_layer_get_spec_type(n.layer, n.path) != Spec_Type::Invalid;
}

// Gives two gprims the same hash when they draw on the same nodes of the same layers and nothing
// local changes them; a hundred prims that reference one bolt then need one mesh. The second value
// is false when the gprim may differ from its source and must not be shared. The gprim's own
// material is not part of the hash, because placements and prototype entries carry it separately.
std::pair<uint64_t, bool> _bridge_compute_nonlocal_gprim_hash(Usd_Stage* stage, const Usd_Prim_Record* prim) {
    if (prim == nullptr || prim->nodes.empty()) return {0, false};
    // Even one local spec could override points, widths or other values, so its mere presence
    // rules out sharing.
    for (const Pcp_Node& n : prim->nodes)
        if (_node_is_local(stage, n) && _node_has_spec(n)) return {0, false};
    uint64_t hash = common::FNV1A64_OFFSET;
    bool any = false;
    for (const Pcp_Node& n : prim->nodes) {
        if (_node_is_local(stage, n)) continue;
        // The layer's address serves as its identity. It tells layers apart while they are loaded,
        // but it changes from run to run, so the hash must not be stored or compared between
        // processes.
        hash = common::fnv1a64_step(hash, uint64_t(reinterpret_cast<uintptr_t>(n.layer)));
        hash = common::fnv1a64_step(hash, uint64_t(n.path));
        hash = common::fnv1a64_step(hash, uint64_t(n.arc));
        any = true;
    }
    // Nodes that are local but hold no spec leave nothing to hash; without this, unrelated prims
    // would share the bare starting value.
    if (!any) return {0, false};
    // Geometry subsets divide the mesh and bind materials, so they belong to its identity. A child
    // of another type, or a subset with a local spec, makes the gprim unshareable; an inactive
    // child has no effect and is passed over.
    for (Token_Id child : prim->children) {
        auto [cp, ok] = sdf_path_append_child(stage->path_table, stage->token_pool, prim->path, child);
        if (!ok) return {0, false};
        auto [c, found] = usd_stage_get_prim_by_id(stage, cp);
        if (!found || c == nullptr || !c->active) continue;
        if (_type_of(stage, c) != "GeomSubset") return {0, false};
        uint64_t h = hash;
        for (const Pcp_Node& n : c->nodes) {
            if (_node_is_local(stage, n)) {
                if (_node_has_spec(n)) return {0, false};
                continue;
            }
            h = common::fnv1a64_step(common::fnv1a64_step(h, uint64_t(reinterpret_cast<uintptr_t>(n.layer))), uint64_t(n.path));
        }
        Path_Id m = _binding(stage, cp);
        // The material's key is mixed in as well, so two gprims with the same subsets but
        // differently bound subset materials do not end up sharing a mesh. The hash is chained
        // from child to child, which makes their order count.
        hash = m != 0 ? common::fnv1a64_step(h, _bridge_compute_material_dedup_key(stage, m)) : h;
    }
    return {hash, true};
}

// ---------------------------------------------------------------------------
// Extraction.

// Appends one gprim; a gprim whose positions come out non-finite is taken back
// out again (it would poison the acceleration structure) with a warning.
bool _append_gprim_checked(Usd_Stage* stage, Path_Id path, Usd_Extracted_Mesh* mesh, const Matrix4f* transform,
                           Path_Id material, bool udim_split, std::pmr::memory_resource* allocator, double time,
                           std::mutex* mutex) {
    // Remembers the sizes and the single values of the mesh before the append, since several
    // gprims may be gathered in one mesh and only the last one must be undone.
    const size_t v0 = mesh->positions.size(), i0 = mesh->indices.size(), s0 = mesh->submeshes.size();
    const size_t c0 = mesh->color_attributes.size();
    const _Color_Run vertex_color = mesh->_vertex_color;
    // Colours per vertex are kept in attribute 0; its length is noted apart from the number of
    // attributes because the append may lengthen an attribute that was already there.
    const size_t cv0 = c0 ? mesh->color_attributes[0].colors.size() : 0;
    const F3 display = mesh->display_color;
    const bool has_display = mesh->has_display_color, double_sided = mesh->double_sided;
    if (!usd_append_mesh_prim_to_extracted(stage, path, mesh, transform, material, udim_split, allocator, time,
                                           common::Src_Loc::current(), mutex))
        return false;
    bool finite = true;
    // Only the vertices just added are looked at. Those of earlier gprims have been through the
    // same check.
    for (size_t i = v0; i < mesh->positions.size() && finite; ++i)
        for (float c : mesh->positions[i]) finite = finite && std::isfinite(c);
    if (finite) return true;
    logging::warn(Category::USD, "Skipping gprim '%s': non-finite positions", _path_text(stage, path));
    mesh->positions.resize(v0);
    // The other vertex arrays can be shorter than the positions. The minimum keeps resize from
    // lengthening them with made-up zeros when they already end before v0.
    mesh->normals.resize(std::min(mesh->normals.size(), v0));
    mesh->uvs.resize(std::min(mesh->uvs.size(), v0));
    mesh->tangents.resize(std::min(mesh->tangents.size(), v0));
    mesh->indices.resize(i0);
    mesh->submeshes.resize(s0);
    mesh->submesh_materials.resize(std::min(mesh->submesh_materials.size(), s0));
    mesh->submesh_udim_tiles.resize(std::min(mesh->submesh_udim_tiles.size(), s0));
    // The flags and colours are put back as well; otherwise the gprim taken out would still decide
    // the display colour or the double-sidedness of the whole mesh.
    mesh->_vertex_color = vertex_color;
    while (mesh->color_attributes.size() > c0) mesh->color_attributes.pop_back();
    // An attribute that existed before the append keeps its place and loses only the entries added
    // for this gprim.
    if (c0) mesh->color_attributes[0].colors.resize(cv0);
    mesh->display_color = display;
    mesh->has_display_color = has_display;
    mesh->double_sided = double_sided;
    return false;
}

// Extracts the gprims of one prototype straight into `out`, each under its own relative transform.
// On true the caller owns the filled mesh and must destroy it or hand it on; on false it has
// already been destroyed here.
bool _bridge_extract_single_prototype(Usd_Stage* stage, const _Bridge_Prototype_Def* def, Usd_Extracted_Mesh* out,
                                      std::mutex* mutex, std::pmr::memory_resource* allocator, double time) {
    usd_extracted_mesh_init(out, def->name, allocator);
    bool any = false;
    // The append stands before `|| any` on purpose: the other way round, the first success would
    // cut the expression short and the remaining gprims would never be added.
    for (const _Bridge_Gprim_Entry& g : def->gprims)
        any = _append_gprim_checked(stage, g.path, out, &g.transform, g.material, g.udim_split, allocator, time,
                                    mutex) ||
              any;
    if (any && !out->indices.empty()) {
        usd_finalize_extracted_mesh(out);
        return true;
    }
    usd_extracted_mesh_destroy(out, allocator);
    return false;
}

// First phase: takes templates from the shared counter until it runs past the end. The counter
// finishes above `count`, as each worker draws one index too many before it stops.
void _bridge_template_worker_proc(_Bridge_Worker_Shared* sh) {
    const int count = int(sh->templates->size());
    for (;;) {
        const int t = sh->next_template.fetch_add(1);
        if (t >= count) break;
        LMK_ASSERT(t >= 0, "template task index out of range");
        common::Temp_Scope scope;
        _Bridge_Gprim_Template& tp = (*sh->templates)[size_t(t)];
        // The prototype consists of this gprim alone and nothing else uses it, so the result goes
        // directly to the output, with the gprim's transform applied, and no copy is made later.
        // `extracted` stays false, which keeps the clean-up from touching it.
        if (tp.sole_prototype >= 0) {
            const size_t p = size_t(tp.sole_prototype);
            LMK_ASSERT(p < sh->defs->size(), "prototype index out of range");
            (*sh->outputs_ok)[p] = _bridge_extract_single_prototype(sh->stage, &(*sh->defs)[p], &(*sh->outputs)[p],
                                                                    sh->mutex, sh->allocator, sh->time);
            continue;
        }
        // A shared template stays in the gprim's own space, under the identity, because each
        // prototype that uses it may place it differently.
        usd_extracted_mesh_init(&tp.mesh, "", sh->allocator);
        if (_append_gprim_checked(sh->stage, tp.path, &tp.mesh, &MATRIX4F_IDENTITY, tp.material, tp.udim_split,
                                  sh->allocator, sh->time, sh->mutex) &&
            !tp.mesh.indices.empty()) {
            usd_finalize_extracted_mesh(&tp.mesh);
            tp.extracted = true;
        } else {
            // A failed or empty template is freed here and marked, so the assembly leaves it out
            // and the final clean-up does not destroy it a second time.
            usd_extracted_mesh_destroy(&tp.mesh, sh->allocator);
            tp.extracted = false;
        }
    }
}

// One assembled prototype: the template meshes of its gprims concatenated
// under each gprim's transform.
void _bridge_assemble_one(_Bridge_Worker_Shared* sh, int d) {
    // Works in two passes: the first adds up the sizes, the second writes into arrays of exactly
    // that size at running offsets. Templates are only read, so several workers may assemble from
    // the same one at once.
    const _Bridge_Prototype_Def& def = (*sh->defs)[size_t(d)];
    Usd_Extracted_Mesh& out = (*sh->outputs)[size_t(d)];
    std::pmr::memory_resource* a = sh->allocator;
    size_t V = 0, I = 0, S = 0;
    bool colors = false;
    // Both passes must skip the same gprims, or the offsets of the second would no longer fit the
    // sizes of the first; hence one shared test.
    auto usable = [&](const _Bridge_Gprim_Entry& g) -> const Usd_Extracted_Mesh* {
        const _Bridge_Gprim_Template& t = (*sh->templates)[size_t(g.template_index)];
        if (!t.extracted || t.mesh.positions.empty() || t.mesh.indices.empty()) return nullptr;
        return &t.mesh;
    };
    for (const _Bridge_Gprim_Entry& g : def.gprims) {
        if (const Usd_Extracted_Mesh* t = usable(g)) {
            V += t->positions.size();
            I += t->indices.size();
            S += t->submeshes.size();
            colors = colors || !t->color_attributes.empty() || t->_vertex_color.has_color;
        }
    }
    // Leaves before the output mesh is initialised. The flag at false tells later steps that there
    // is nothing to use or destroy.
    if (V == 0 || I == 0) {
        (*sh->outputs_ok)[size_t(d)] = false;
        return;
    }
    usd_extracted_mesh_init(&out, def.name, a);
    out.positions.resize(V);
    out.normals.resize(V);
    out.uvs.resize(V);
    out.tangents.resize(V);
    out.indices.resize(I);
    out.submeshes.reserve(S);
    out.submesh_materials.reserve(S);
    out.submesh_udim_tiles.reserve(S);
    std::array<float, 4>* color_out = nullptr;
    // One coloured gprim is enough to give the whole mesh a colour array, and the other gprims
    // must then fill their part of it too. The data pointer stays valid because no attribute is
    // added after this.
    if (colors) {
        gpu_scene::ColorAttribute attr{_str("displayColor", a), std::pmr::vector<std::array<float, 4>>(V, a)};
        out.color_attributes.push_back(std::move(attr));
        color_out = out.color_attributes[0].colors.data();
    }
    // `b` is the first vertex and `c` the first index of the current gprim in the joined arrays.
    // Both move on by the template's sizes at the end of each turn.
    size_t b = 0, c = 0;
    for (const _Bridge_Gprim_Entry& g : def.gprims) {
        const Usd_Extracted_Mesh* t = usable(g);
        if (!t) continue;
        const _Bridge_Gprim_Template& tp = (*sh->templates)[size_t(g.template_index)];
        const size_t tv = t->positions.size(), ti = t->indices.size();
        // A mesh has one double-sided flag and one display colour: a single double-sided gprim
        // makes the whole mesh double-sided, and the first gprim that has a display colour
        // supplies it.
        out.double_sided = out.double_sided || t->double_sided;
        if (t->has_display_color && !out.has_display_color) {
            out.display_color = t->display_color;
            out.has_display_color = true;
        }
        for (size_t i = 0; i < tv; ++i) out.uvs[b + i] = i < t->uvs.size() ? t->uvs[i] : std::array<float, 2>{0, 0};
        if (color_out) {
            // Colours are copied only when there is one for each vertex. Otherwise a single colour
            // fills the gprim's range: the vertex colour, else the display colour, else white, so
            // that a multiplication by it changes nothing.
            const bool own = !t->color_attributes.empty() && t->color_attributes[0].colors.size() == tv;
            const std::array<float, 4> uniform = t->_vertex_color.has_color ? t->_vertex_color.color
                                                 : t->has_display_color
                                                     ? std::array<float, 4>{t->display_color[0], t->display_color[1],
                                                                            t->display_color[2], 1}
                                                     : std::array<float, 4>{1, 1, 1, 1};
            for (size_t i = 0; i < tv; ++i) color_out[b + i] = own ? t->color_attributes[0].colors[i] : uniform;
        }
        const Matrix4f& M = g.transform;
        // Only the 3x3 part is compared, to within 1e-6. A gprim that is merely moved, or not
        // moved at all, keeps its normals and tangents bit for bit instead of sending them through
        // a normalisation.
        bool identity = true;
        for (int col = 0; col < 3; ++col)
            for (int row = 0; row < 3; ++row)
                identity = identity && std::fabs(M.m[col][row] - (col == row ? 1.0f : 0.0f)) <= 1e-6f;
        // Stays 1 for the identity route, so the winding test further down leaves its triangles as
        // they are.
        float det = 1.0f;
        if (identity) {
            const V3 tr = _column(M, 3);
            const bool move = std::fabs(tr.x) >= 1e-6f || std::fabs(tr.y) >= 1e-6f || std::fabs(tr.z) >= 1e-6f;
            for (size_t i = 0; i < tv; ++i) {
                out.positions[b + i] = move ? maths::array3(maths::vec3(t->positions[i]) + tr) : t->positions[i];
                out.normals[b + i] = i < t->normals.size() ? t->normals[i] : F3{0, 1, 0};
                out.tangents[b + i] = i < t->tangents.size() ? t->tangents[i] : std::array<float, 4>{1, 0, 0, 1};
            }
        } else {
            const V3 c0 = _column(M, 0), c1 = _column(M, 1), c2 = _column(M, 2);
            det = maths::dot(c0, maths::cross(c1, c2));
            // Inverse transpose = cofactor matrix / det; its columns are the
            // cross products of the other two columns.
            V3 n0 = {1, 0, 0}, n1 = {0, 1, 0}, n2 = {0, 0, 1};
            // With a scale of (2,1,1) the determinant is 2 and n0 is (0.5,0,0), so the normal
            // (1,1,0) leans to (0.5,1,0) before it is normalised, as it must to stay perpendicular
            // to the stretched surface. A determinant near zero cannot be divided by; normals then
            // pass through unrotated.
            if (std::fabs(det) > 1e-12f) {
                n0 = maths::cross(c1, c2) * (1.0f / det);
                n1 = maths::cross(c2, c0) * (1.0f / det);
                n2 = maths::cross(c0, c1) * (1.0f / det);
            }
            for (size_t i = 0; i < tv; ++i) {
                out.positions[b + i] = maths::array3(_transform_point(M, maths::vec3(t->positions[i])));
                const V3 n_in = i < t->normals.size() ? maths::vec3(t->normals[i]) : V3{0, 1, 0};
                V3 n = n0 * n_in.x + n1 * n_in.y + n2 * n_in.z;
                // A normal that vanishes under the transform cannot be normalised and is replaced
                // by +Y.
                n = maths::dot(n, n) > 1e-14f ? maths::normalize(n) : V3{0, 1, 0};
                out.normals[b + i] = maths::array3(n);
                const std::array<float, 4> t_in =
                    i < t->tangents.size() ? t->tangents[i] : std::array<float, 4>{1, 0, 0, 1};
                // A tangent lies in the surface, so it takes the matrix itself and not its inverse
                // transpose. Under uneven scale the two are then no longer perpendicular, and the
                // part of the tangent along the normal is taken out.
                V3 tt = c0 * t_in[0] + c1 * t_in[1] + c2 * t_in[2];
                tt = tt - n * maths::dot(tt, n);
                if (maths::dot(tt, tt) > 1e-14f) {
                    tt = maths::normalize(tt);
                } else {
                    // Any direction across the normal will do when the tangent has vanished. The
                    // helper axis is switched to X when the normal is nearly along Y, since the
                    // cross product of parallel vectors would be zero.
                    const V3 axis = std::fabs(n.y) < 0.999f ? V3{0, 1, 0} : V3{1, 0, 0};
                    tt = maths::normalize(maths::cross(axis, n));
                }
                // The fourth component holds the handedness of the tangent frame, and a mirroring
                // transform reverses it.
                out.tangents[b + i] = {tt.x, tt.y, tt.z, det < 0 ? -t_in[3] : t_in[3]};
            }
        }
        // Goes in whole triangles; one or two indices left over at the end are not read and keep
        // the zeros from the resize.
        for (size_t k = 0; k + 2 < ti; k += 3) {
            uint32_t i0 = t->indices[k] + uint32_t(b), i1 = t->indices[k + 1] + uint32_t(b),
                     i2 = t->indices[k + 2] + uint32_t(b);
            // A mirroring transform turns triangles inside out, and swapping two corners turns
            // them back. With b = 10, the triangle (0,1,2) becomes (10,12,11).
            if (det < 0) std::swap(i1, i2);
            out.indices[c + k] = i0;
            out.indices[c + k + 1] = i1;
            out.indices[c + k + 2] = i2;
        }
        for (size_t s = 0; s < t->submeshes.size(); ++s) {
            gpu_scene::SubMesh sm = t->submeshes[s];
            // The template counts its index ranges from its own start; shifting by `c` makes them
            // ranges of the joined index array.
            sm.indices_start += uint32_t(c);
            out.submeshes.push_back(sm);
            // Unbound submeshes and those carrying the template's own material
            // take this gprim's material; subset bindings stay.
            Path_Id m = s < t->submesh_materials.size() ? t->submesh_materials[s] : 0;
            // Take a template extracted with material A and used by a gprim bound to B: submeshes
            // that carry A or nothing become B, while a subset bound to C keeps C.
            if (m == 0 || (m == tp.material && g.material != 0)) m = g.material;
            out.submesh_materials.push_back(m);
            out.submesh_udim_tiles.push_back(s < t->submesh_udim_tiles.size() ? t->submesh_udim_tiles[s] : -1);
        }
        b += tv;
        c += ti;
    }
    (*sh->outputs_ok)[size_t(d)] = true;
}

// Second phase. It must start only after the first has ended, because it reads the templates
// without any lock. Each prototype in the list is written by one worker.
void _bridge_assemble_worker_proc(_Bridge_Worker_Shared* sh) {
    const int count = int(sh->assemble_list->size());
    for (;;) {
        const int k = sh->next_assemble.fetch_add(1);
        if (k >= count) break;
        common::Temp_Scope scope;
        const int d = (*sh->assemble_list)[size_t(k)];
        LMK_ASSERT(d >= 0 && size_t(d) < sh->defs->size(), "assemble task index out of range");
        _bridge_assemble_one(sh, d);
    }
}

// Runs `proc` on the calling thread plus up to `threads - 1` workers and joins
// them. A worker that cannot start leaves its share to the others (one whose
// start ran out of memory refuses the stage's load, as one that runs out of
// memory working does: both are counted in the load the calling thread works
// for).
void _run_phase(uint32_t tasks, uint32_t max_threads, void (*proc)(_Bridge_Worker_Shared*),
                _Bridge_Worker_Shared* sh) {
    if (tasks == 0) return;
    // With 5 tasks and a limit of 0, the limit is raised to 1 and the calling thread does all the
    // work. Otherwise the smallest of the task count, the limit and BRIDGE_MAX_THREADS is used, so
    // no thread is started that could have no task.
    const uint32_t threads = std::min<uint32_t>({tasks, std::max<uint32_t>(max_threads, 1), BRIDGE_MAX_THREADS});
    std::vector<std::thread> workers;
    for (uint32_t i = 1; i < threads; ++i) {
        // The loop counts from 1 because the calling thread is the first of the threads. Each
        // worker frees its thread's temporary memory after its last task, as the thread ends
        // there.
        const bool started = common::start_worker(&workers, [proc, sh] {
            common::run_counting_allocation_failure([proc, sh] { proc(sh); });
            common::temp_free_all();
        });
        if (!started) break;
    }
    // The workers are joined whatever happens here.
    common::run_counting_allocation_failure([proc, sh] { proc(sh); });
    // Joining also makes what the workers wrote visible to this thread, so the next phase and the
    // clean-up can read it without further synchronisation.
    for (std::thread& w : workers) w.join();
}

// Fills one output and one flag per prototype, in prototype order. An output holds an initialised
// mesh only where its flag is set; the caller takes over those meshes.
void _bridge_extract_all_prototypes(Bridge_State* st, std::vector<Usd_Extracted_Mesh>* outputs,
                                    std::vector<uint8_t>* outputs_ok) {
    Usd_Stage* stage = st->stage;
    std::vector<_Bridge_Prototype_Def>& defs = st->prototypes;
    const size_t D = defs.size();
    outputs->resize(D);
    outputs_ok->assign(D, 0);
    // Three prototypes or fewer are extracted one after another on this thread, with no templates
    // and no sharing between them.
    if (D <= 3) {
        for (size_t i = 0; i < D; ++i) {
            common::Temp_Scope scope;
            (*outputs_ok)[i] =
                _bridge_extract_single_prototype(stage, &defs[i], &(*outputs)[i], nullptr, st->allocator, st->time);
        }
        return;
    }
    std::vector<_Bridge_Gprim_Template> templates;
    templates.reserve(D);
    std::unordered_map<_Bridge_Gprim_Key, int, _Bridge_Gprim_Key_Hash> map;
    map.reserve(2 * D);
    // Gives each gprim a template, new or shared. Say P0 = {A}, P1 = {A, B}, P2 = {C} and P3 =
    // {A}: the templates are A, B and C. C goes straight into P2, while P0, P1 and P3 are
    // assembled, even though P0 was the first to ask for A.
    for (size_t d = 0; d < D; ++d) {
        for (_Bridge_Gprim_Entry& g : defs[d].gprims) {
            auto [record, found] = usd_stage_get_prim_by_id(stage, g.path);
            auto [h, shareable] = _bridge_compute_nonlocal_gprim_hash(stage, found ? record : nullptr);
            // A gprim that cannot be shared by content is keyed by its path, so the same prim
            // reached through two prototypes is still extracted only once.
            _Bridge_Gprim_Key key{shareable ? h : uint64_t(g.path), g.udim_split, !shareable};
            auto it = map.find(key);
            if (it != map.end()) {
                // A second user turns the template into a shared one. The prototype that had it to
                // itself loses the direct route and is assembled like the others.
                templates[size_t(it->second)].sole_prototype = -1;
                g.template_index = it->second;
                continue;
            }
            _Bridge_Gprim_Template t;
            t.path = g.path;
            t.material = g.material;
            t.udim_split = g.udim_split;
            // Set for a prototype with a single gprim only; one with several must be assembled in
            // any case.
            t.sole_prototype = defs[d].gprims.size() == 1 ? int(d) : -1;
            templates.push_back(std::move(t));
            g.template_index = int(templates.size() - 1);
            map.emplace(key, g.template_index);
        }
    }
    std::vector<int> assemble;
    for (size_t d = 0; d < D; ++d) {
        const auto& gp = defs[d].gprims;
        // This prototype's output is written by the first phase. Assembling it too would
        // initialise and fill the same mesh again from a template that was never extracted.
        if (gp.size() == 1 && templates[size_t(gp[0].template_index)].sole_prototype == int(d)) continue;
        assemble.push_back(int(d));
    }
    _Bridge_Worker_Shared sh;
    sh.stage = stage;
    sh.defs = &defs;
    sh.templates = &templates;
    sh.assemble_list = &assemble;
    sh.outputs = outputs;
    sh.outputs_ok = outputs_ok;
    sh.time = st->time;
    sh.allocator = st->allocator;
    // The two phases cannot overlap: assembly reads finished templates. Either may have no tasks
    // and then returns at once.
    _run_phase(uint32_t(templates.size()), st->max_threads, _bridge_template_worker_proc, &sh);
    _run_phase(uint32_t(assemble.size()), st->max_threads, _bridge_assemble_worker_proc, &sh);
    // The shared template meshes have been copied and can go. Templates with a sole prototype
    // never filled their own mesh, and failed ones were destroyed by the worker.
    for (_Bridge_Gprim_Template& t : templates)
        if (t.sole_prototype < 0 && t.extracted) usd_extracted_mesh_destroy(&t.mesh, st->allocator);
}

// ---------------------------------------------------------------------------
// The walk.

void _append_placement(Bridge_State* st, std::string name, int prototype, const Matrix4f& transform,
                       Path_Id material, Path_Id prim) {
    // `prim` serves only to name the offender in the warning. A rejected placement leaves its
    // prototype in the list, since others may use it.
    if (!_finite_matrix(transform)) {
        logging::warn(Category::USD, "Skipping placement '%s': its transform is not finite",
                      _path_text(st->stage, prim));
        return;
    }
    st->placements.push_back({std::move(name), prototype, transform, material});
}

// Returns the index of the new entry, which the callers store in a lookup map or a placement. The
// name is a view into the stage's token pool, so a prototype must not outlive the stage.
int _append_prototype(Bridge_State* st, Path_Id root, std::vector<_Bridge_Gprim_Entry> gprims) {
    _Bridge_Prototype_Def def;
    def.name = _name_of(st->stage, root);
    def.root_path = root;
    def.gprims = std::move(gprims);
    // Kept so that a placement's binding can later be told from bindings deeper inside: only
    // submeshes with this material, or with none, give way to it.
    def.root_material = _binding(st->stage, root);
    st->prototypes.push_back(std::move(def));
    return int(st->prototypes.size() - 1);
}

// Turns one instancer into ordinary placements. Each relationship target becomes a prototype,
// shared with other instancers that name the same target, and each visible point becomes a
// placement under the instancer's material.
void _place_point_instancer(Bridge_State* st, Path_Id path) {
    Usd_Stage* stage = st->stage;
    std::vector<_Bridge_Point_Instance> instances;
    Slice<Path_Id> targets;
    if (!usd_extract_point_instancer(stage, path, st->time, &instances, &targets)) return;
    // Runs parallel to `targets`. -1 stays for a target with nothing to draw, and the points that
    // choose it are dropped below; the positions must be kept because the points refer to targets
    // by index.
    std::vector<int> proto(targets.size(), -1);
    for (size_t i = 0; i < targets.size(); ++i) {
        const Path_Id t = targets[i];
        auto it = st->instancer_target_to_prototype.find(t);
        if (it != st->instancer_target_to_prototype.end()) {
            proto[i] = it->second;
            continue;
        }
        std::vector<_Bridge_Gprim_Entry> gprims = _bridge_collect_subtree_gprims(st, t, true);
        if (gprims.empty()) continue;
        proto[i] = _append_prototype(st, t, std::move(gprims));
        st->instancer_target_to_prototype.emplace(t, proto[i]);
    }
    const std::string_view name = _name_of(stage, path);
    const Path_Id material = _binding(stage, path);
    for (size_t j = 0; j < instances.size(); ++j) {
        // The index needs no range check here, as usd_extract_point_instancer keeps only instances
        // whose prototype lies within the targets.
        const int p = proto[size_t(instances[j].prototype)];
        if (p < 0) continue;
        // The number in the name is the position in the list of kept instances, not the point's
        // index: if point 0 is hidden, point 1 is called "name_0".
        _append_placement(st, common::format("%s_%d", name, int64_t(j)), p, instances[j].transform, material, path);
    }
}

// Must run before the walk proper: a prototype may come earlier in the prim list than the
// instancer that names it, and would otherwise be drawn in its own right.
void _collect_point_instancer_roots(Bridge_State* st) {
    Usd_Stage* stage = st->stage;
    auto [token, known] = token_find(stage->token_pool, "prototypes");
    for (const Usd_Prim_Record& r : stage->prims) {
        if (!r.active || r.abstract || _type_of(stage, &r) != "PointInstancer") continue;
        // When the pool does not know the relationship's name, no instancer can be asked for its
        // targets and the set stays empty.
        if (!known) continue;
        auto [prop, has] = sdf_path_find_property(stage->path_table, r.path, token);
        if (!has) continue;
        auto [rec, found] = usd_stage_get_property_by_id(stage, prop);
        if (!found || rec == nullptr) continue;
        for (Path_Id t : rec->target_paths) st->instancer_prototype_roots[t] = true;
    }
}

bool _under_instancer_prototype(Bridge_State* st, Path_Id path) {
    if (st->instancer_prototype_roots.empty()) return false;
    // Starts at the path itself, so the prototype's root is left out along with what lies below
    // it.
    for (Path_Id p = path; p != PATH_EMPTY && p != PATH_ABSOLUTE_ROOT; p = sdf_path_get_parent(st->stage->path_table, p))
        if (st->instancer_prototype_roots.count(p)) return true;
    return false;
}

// Starts at the parent, unlike the instancer test: the instance prim itself must pass so that the
// walk can place it, and only what lies below it is skipped, being drawn through its prototype.
bool _under_instance(Bridge_State* st, Path_Id path) {
    for (Path_Id p = sdf_path_get_parent(st->stage->path_table, path); p != PATH_EMPTY && p != PATH_ABSOLUTE_ROOT;
         p = sdf_path_get_parent(st->stage->path_table, p)) {
        auto [r, found] = usd_stage_get_prim_by_id(st->stage, p);
        if (found && r && r->is_instance) return true;
    }
    return false;
}

// Sorts the stage's prims into the lists of the state. Prims that are inactive, abstract,
// undefined, invisible or of another purpose drop out first, then each remaining one is handled as
// an instance, an instancer, a gprim, curves, a camera or a light. Nothing is extracted here apart
// from the points of instancers.
void _walk(Bridge_State* st) {
    Usd_Stage* stage = st->stage;
    _collect_point_instancer_roots(st);
    for (size_t i = 0; i < stage->prims.size(); ++i) {
        const Usd_Prim_Record& r = stage->prims[i];
        if (r.path == PATH_ABSOLUTE_ROOT || !r.active || r.abstract || !r.defined) continue;
        if (_under_instancer_prototype(st, r.path)) continue;
        if (_under_instance(st, r.path)) continue;
        if (!usd_compute_visibility(stage, r.path)) continue;
        const Usd_Purpose purpose = usd_compute_purpose(stage, r.path);
        if (purpose != Usd_Purpose::Default && purpose != Usd_Purpose::Render) continue;
        common::Temp_Scope scope;
        if (r.is_instance) {
            int proto = -1;
            // Instances with equal keys share one prototype; only the first pays for collecting
            // the gprims. When that finds nothing to draw, no entry is stored and the next
            // instance with the key looks again.
            auto it = st->instance_key_to_prototype.find(r.instance_key);
            if (it != st->instance_key_to_prototype.end()) {
                proto = it->second;
            } else {
                // The stage may name a separate prim as the prototype; otherwise the instance's
                // own subtree is used. The root's transform is left out, because the placement
                // brings the world transform of this instance.
                const Path_Id root = r.prototype != 0 ? r.prototype : r.path;
                std::vector<_Bridge_Gprim_Entry> gprims = _bridge_collect_subtree_gprims(st, root, false);
                if (gprims.empty()) continue;
                proto = _append_prototype(st, root, std::move(gprims));
                st->instance_key_to_prototype.emplace(r.instance_key, proto);
            }
            _append_placement(st, std::string(_name_of(stage, r.path)), proto, _world(st, r.path),
                              _binding(stage, r.path), r.path);
            continue;
        }
        const std::string_view type = _type_of(stage, &r);
        if (type == "PointInstancer") {
            _place_point_instancer(st, r.path);
        } else if (usd_is_gprim_type(type)) {
            // A plain gprim becomes a prototype of one entry with an identity transform, and its
            // world transform goes into the placement. Later gprims with the same content hash
            // then only add a placement to it.
            auto [hash, shareable] = _bridge_compute_nonlocal_gprim_hash(stage, &r);
            const Path_Id material = _binding(stage, r.path);
            int proto = -1;
            // A gprim that is not shareable comes with hash 0, so it must be neither looked up nor
            // stored, or unrelated gprims would meet under that number.
            if (shareable) {
                auto it = st->gprim_hash_to_prototype.find(hash);
                if (it != st->gprim_hash_to_prototype.end()) proto = it->second;
            }
            if (proto < 0) {
                _Bridge_Gprim_Entry e;
                e.path = r.path;
                e.material = material;
                e.udim_split = _uses_udim(stage, material);
                proto = _append_prototype(st, r.path, {e});
                if (shareable) st->gprim_hash_to_prototype.emplace(hash, proto);
            }
            _append_placement(st, std::string(_name_of(stage, r.path)), proto, _world(st, r.path), material, r.path);
            // A gprim can be a light at the same time. It is then listed twice, as geometry here
            // and as a light, while a light that is no gprim is caught by the last branch.
            if (usd_prim_is_lux_light(stage, r.path) & USD_LUX_IS_LIGHT) st->light_paths.push_back(r.path);
        } else if (type == "BasisCurves" || type == "NurbsCurves") {
            st->curve_paths.push_back(r.path);
        } else if (type == "Camera") {
            st->camera_paths.push_back(r.path);
        } else if (usd_prim_is_lux_light(stage, r.path) & USD_LUX_IS_LIGHT) {
            st->light_paths.push_back(r.path);
        }
    }
}

// ---------------------------------------------------------------------------
// Meshes, submesh materials and instances.

uint32_t _material(Bridge_State* st, Path_Id material, int32_t tile, bool use_display, std::string_view name,
                   F3 color) {
    // Returns an index into the scene's material list, adding the material and its textures when
    // the cache does not have it yet. The list can therefore grow during the call, so references
    // to its elements must not be held across it.
    common::Temp_Scope scope;
    return _bridge_get_or_compile_material(st->stage, material, tile, use_display, name, color.data(),
                                           &st->scene->textures, &st->scene->materials, st->texture_map,
                                           st->material_cache, st->allocator);
}

// `mesh` with a transform that flattens it applied to its vertices; nothing
// when the transform collapses it to a line or a point (no area is left).
// Every normal becomes the normal of the plane the mesh now lies in, on the
// side the cofactor matrix turns it to.
std::optional<gpu_scene::Mesh> _flattened_copy(const gpu_scene::Mesh& mesh, const Matrix4f& m) {
    const V3 c0 = _column(m, 0), c1 = _column(m, 1), c2 = _column(m, 2);
    // The columns of the cofactor matrix carry normals even where no inverse exists. For a scale
    // of (1,1,0) they are 0, 0 and (0,0,1): the normal of the plane that the mesh is pressed into.
    const V3 cof[3] = {maths::cross(c1, c2), maths::cross(c2, c0), maths::cross(c0, c1)};
    // When the mesh is pressed into a plane, the columns that are not zero all point along its
    // normal. The longest is taken because it suffers least from rounding.
    V3 plane = cof[0];
    for (const V3& c : cof)
        if (maths::dot(c, c) > maths::dot(plane, plane)) plane = c;
    const float largest = std::max({maths::length(c0) * maths::length(c1), maths::length(c1) * maths::length(c2),
                                    maths::length(c2) * maths::length(c0)});
    // Compared with the largest product of two axis lengths, so the scale does not matter. With a
    // scale of (1,0,0) all cross products are zero and 0 > 0 fails: only a line is left. The
    // negated form sends NaN the same way.
    if (!(maths::length(plane) > 1e-6f * largest)) return std::nullopt;
    plane = maths::normalize(plane);
    // Works on a copy, as other placements may still need the mesh in its original shape.
    gpu_scene::Mesh out = mesh;
    // While the loop runs, the flag means "a vertex has been seen": the first vertex sets the box
    // and the later ones widen it.
    out.bounds_valid = false;
    for (size_t i = 0; i < out.positions.size(); ++i) {
        const F3 p = maths::array3(_transform_point(m, maths::vec3(out.positions[i])));
        out.positions[i] = p;
        for (int k = 0; k < 3; ++k) {
            out.bounds_min[k] = out.bounds_valid ? std::min(out.bounds_min[k], p[k]) : p[k];
            out.bounds_max[k] = out.bounds_valid ? std::max(out.bounds_max[k], p[k]) : p[k];
        }
        out.bounds_valid = true;
    }
    for (F3& n : out.normals) {
        // Only the sign is used: it tells which side of the plane the normal ends up on. A normal
        // that comes out as zero takes the plane's own direction.
        const V3 t = cof[0] * n[0] + cof[1] * n[1] + cof[2] * n[2];
        n = maths::array3(maths::dot(t, plane) < 0.0f ? plane * -1.0f : plane);
    }
    for (std::array<float, 4>& t : out.tangents) {
        const V3 v = c0 * t[0] + c1 * t[1] + c2 * t[2];
        // A tangent pressed to nothing keeps its old value, since a zero vector has no direction
        // to normalise.
        if (maths::dot(v, v) > 0.0f) {
            const V3 u = maths::normalize(v);
            t = {u.x, u.y, u.z, t[3]};
        }
    }
    return out;
}

// Turns the extracted prototypes into scene meshes and the placements into instances. It consumes
// `outputs`: each mesh in it is either moved into the scene or destroyed.
void _build_meshes_and_instances(Bridge_State* st, std::vector<Usd_Extracted_Mesh>* outputs,
                                 const std::vector<uint8_t>& ok) {
    std::pmr::memory_resource* a = st->allocator;
    gpu_scene::Scene* scene = st->scene;
    const size_t D = st->prototypes.size();
    // Maps a prototype to its scene mesh, with -1 where extraction gave none. With results for
    // prototypes 0 and 2 only, it reads {0, -1, 1}.
    std::vector<int> mesh_of(D, -1);
    size_t mesh_count = 0;
    for (size_t d = 0; d < D; ++d) {
        if (ok[d] && !(*outputs)[d].indices.empty()) {
            mesh_of[d] = int(mesh_count++);
        } else if (ok[d]) {
            usd_extracted_mesh_destroy(&(*outputs)[d], a);
        }
    }
    std::pmr::vector<gpu_scene::Mesh> meshes(a);
    meshes.reserve(mesh_count);
    // Per mesh: the submesh materials as extracted (the placements' overrides
    // compare against them), the UDIM tiles and the prototype's own binding.
    std::vector<std::vector<Path_Id>> sub_materials(mesh_count);
    std::vector<std::vector<int32_t>> sub_tiles(mesh_count);
    std::vector<Path_Id> root_material(mesh_count, 0);
    for (size_t d = 0; d < D; ++d) {
        const int m = mesh_of[d];
        if (m < 0) continue;
        Usd_Extracted_Mesh& x = (*outputs)[d];
        // Copied before the conversion at the end of this turn, which empties the extracted mesh.
        sub_materials[size_t(m)].assign(x.submesh_materials.begin(), x.submesh_materials.end());
        sub_tiles[size_t(m)].assign(x.submesh_udim_tiles.begin(), x.submesh_udim_tiles.end());
        root_material[size_t(m)] = st->prototypes[d].root_material;
        for (size_t g = 0; g < x.submeshes.size(); ++g) {
            // A missing entry counts as unbound and without a tile. An unbound submesh still gets
            // a material, made from the mesh's display colour.
            const Path_Id sm = g < x.submesh_materials.size() ? x.submesh_materials[g] : 0;
            const int32_t tile = g < x.submesh_udim_tiles.size() ? x.submesh_udim_tiles[g] : -1;
            const uint32_t index = _material(st, sm, tile, x.has_display_color, x.name, x.display_color);
            x.submeshes[g].material_index = index;
            x.submeshes[g].source_material = index;
            if (index < scene->materials.size()) {
                const gpu_scene::Material& mat = scene->materials[index];
                // Set for materials that are neither transparent nor transmissive. The index is
                // checked first because the material is read from the list.
                x.submeshes[g].source_flag = !(mat.transparent || mat.transmissive);
            }
        }
        // Both loops go through the prototypes in the same order, so the mesh lands at the index
        // that mesh_of gave it.
        meshes.push_back(usd_extracted_mesh_to_gpu_mesh(&x, a));
    }

    std::pmr::vector<gpu_scene::Instance> instances(a);
    instances.reserve(st->placements.size());
    // Placements of one mesh bound to one material get the same list: it is
    // worked out once per (mesh, material) pair.
    std::unordered_map<uint64_t, std::vector<uint32_t>> override_lists;
    // Counts the placements of each mesh, including some that may be skipped below. A count of 1
    // therefore proves that no other placement needs the mesh, which the flattening relies on.
    std::vector<uint32_t> placements_of(meshes.size(), 0);
    for (const _Bridge_Instance_Placement& p : st->placements)
        if (mesh_of[size_t(p.prototype)] >= 0) ++placements_of[size_t(mesh_of[size_t(p.prototype)])];
    for (const _Bridge_Instance_Placement& p : st->placements) {
        const int m = mesh_of[size_t(p.prototype)];
        if (m < 0) continue;
        if (const std::string why = gpu_scene::instance_transform_overflow(_mat4(p.transform)); !why.empty()) {
            logging::warn(Category::USD, "Skipping placement '%s': %s", p.name, why);
            continue;
        }
        const gpu_scene::Mesh& mesh = meshes[size_t(m)];
        std::pmr::vector<uint32_t> bindings(a);
        // A placement's own binding replaces only the submeshes that carry the
        // prototype's binding (or none); subset materials and the bindings of
        // gprims inside the prototype stay.
        const uint64_t pair = (uint64_t(uint32_t(m)) << 32) | uint64_t(p.material);
        auto known = override_lists.find(pair);
        // A stored list may be empty, which records that the override changes nothing; the
        // instance then has no bindings of its own, just as when the list was first worked out.
        if (p.material != 0 && known != override_lists.end()) {
            bindings.assign(known->second.begin(), known->second.end());
        } else if (p.material != 0 && !mesh.submeshes.empty()) {
            const std::vector<Path_Id>& mats = sub_materials[size_t(m)];
            const std::vector<int32_t>& tiles = sub_tiles[size_t(m)];
            const bool udim = _uses_udim(st->stage, p.material);
            std::vector<uint32_t> list(mesh.submeshes.size());
            bool differs = false;
            for (size_t g = 0; g < mesh.submeshes.size(); ++g) {
                const Path_Id own = g < mats.size() ? mats[g] : 0;
                list[g] = mesh.submeshes[g].material_index;
                // Example: the submeshes carry {R, S, none}, the prototype's root is bound to R
                // and the placement to P. The first and third take P, and S stays because it was
                // bound deeper inside.
                if (own == p.material || (own != 0 && own != root_material[size_t(m)])) continue;
                // A tile counts only when the new material uses UDIM textures; otherwise -1 asks
                // for the material without a tile, so that split submeshes share it.
                const int32_t tile = udim && g < tiles.size() ? tiles[g] : -1;
                list[g] = _material(st, p.material, tile, false, p.name, {0.8f, 0.8f, 0.8f});
                differs = differs || list[g] != mesh.submeshes[g].material_index;
            }
            // If each submesh ends up with the material it already had, the list is dropped and
            // the instance uses the mesh's materials directly.
            if (!differs) list.clear();
            bindings.assign(list.begin(), list.end());
            override_lists.emplace(pair, std::move(list));
        }
        // A box whose min lies above its max has no vertices and must not spread the scene's
        // bounds.
        if (mesh.bounds_min[0] <= mesh.bounds_max[0]) {
            // The three bits of the counter choose min or max on each axis: corner 5 (binary 101)
            // is max x, min y, max z. Transforming the corners gives a box that encloses the mesh,
            // if not the tightest one.
            for (int corner = 0; corner < 8; ++corner) {
                const V3 c = {(corner & 1) ? mesh.bounds_max[0] : mesh.bounds_min[0],
                              (corner & 2) ? mesh.bounds_max[1] : mesh.bounds_min[1],
                              (corner & 4) ? mesh.bounds_max[2] : mesh.bounds_min[2]};
                gpu_scene::framing_box_add(&st->bounds, _transform_point(p.transform, c));
            }
        }
        uint32_t mesh_index = uint32_t(m);
        Matrix4f transform = p.transform;
        if (_flattening(p.transform)) {
            // Rays reach an instance through the inverse of its transform; one
            // that flattens its mesh has none, so the flattened copy is placed
            // in the world as it stands.
            std::optional<gpu_scene::Mesh> flat = _flattened_copy(mesh, p.transform);
            if (!flat) {
                logging::warn(Category::USD, "Skipping placement '%s': its transform collapses it to a line or a point",
                              p.name);
                continue;
            }
            // A mesh placed once is flattened where it is.
            if (placements_of[size_t(m)] == 1) {
                // The mesh was placed only here, so its original shape is not needed again and no
                // second copy is kept.
                meshes[size_t(m)] = std::move(*flat);
            } else {
                mesh_index = uint32_t(meshes.size());
                // May move the whole list to new memory, so the reference `mesh` must not be used
                // after this. The copy comes after the meshes that belong to prototypes, so the
                // indices in mesh_of still hold.
                meshes.push_back(std::move(*flat));
            }
            // The vertices of the flattened copy are already in world space; the placement's
            // transform would otherwise act on them twice.
            transform = MATRIX4F_IDENTITY;
        }
        gpu_scene::Instance inst{_str(p.name, a), mesh_index, _mat4(transform), std::move(bindings), 255, 0};
        instances.push_back(std::move(inst));
    }
    scene->meshes = std::move(meshes);
    scene->instances = std::move(instances);
}

// ---------------------------------------------------------------------------
// Curves.

void _build_curves(Bridge_State* st) {
    // Writes each curves prim into the scene with its points in world space, as curves here have
    // no instance and no transform. Prims without points, vertex counts or a usable segment are
    // left out, as are those with values that are not finite.
    Usd_Stage* stage = st->stage;
    std::pmr::memory_resource* a = st->allocator;
    std::pmr::vector<gpu_scene::Curves> list(a);
    list.reserve(st->curve_paths.size());
    for (Path_Id path : st->curve_paths) {
        common::Temp_Scope scope;
        std::pmr::memory_resource* tmp = scope.allocator();
        auto [r, found] = usd_stage_get_prim_by_id(stage, path);
        if (!found || r == nullptr) continue;
        const std::string_view type = _type_of(stage, r);
        if (type != "BasisCurves" && type != "NurbsCurves") continue;
        const Matrix4f W = _world(st, path);
        const Path_Id material = _binding(stage, path);
        Slice<Vec3f> colors;
        std::string_view interpolation;
        _geom_resolve_vec3f_primvar(stage, path, st->time, common::Src_Loc::current(), &colors, &interpolation);
        const bool has_color = !colors.empty();
        // The first colour stands for the whole prim, with a light grey when there is none. It
        // matters for the material only if a colour was found.
        const F3 color = has_color ? F3{colors[0].v[0], colors[0].v[1], colors[0].v[2]} : F3{0.8f, 0.8f, 0.8f};
        const std::string_view name = _name_of(stage, path);
        Slice<Vec3f> points = _geom_resolve_vec3f_array(stage, path, "points", tmp, common::Src_Loc::current(), st->time);
        Slice<int32_t> counts =
            _geom_resolve_i32_array(stage, path, "curveVertexCounts", tmp, common::Src_Loc::current(), st->time);
        if (points.empty() || counts.empty()) continue;
        Slice<float> widths = _geom_resolve_f32_array(stage, path, "widths", tmp);
        // The widths may be given as a plain attribute or as a primvar; the primvar is read only
        // when the plain one is empty.
        if (widths.empty()) widths = _geom_resolve_f32_array(stage, path, "primvars:widths", tmp);
        const std::string_view ctype = _geom_resolve_token_string(stage, path, "type").first;
        const std::string_view basis_text = _geom_resolve_token_string(stage, path, "basis").first;
        // Since the points go to world space, the widths must be scaled too. A tube has one
        // radius, so the mean of the three axis lengths is used: a scale of (1,2,3) gives 2, and a
        // width of 0.1 becomes a radius of 0.1.
        float s = (maths::length(_column(W, 0)) + maths::length(_column(W, 1)) + maths::length(_column(W, 2))) / 3.0f;
        // The negated comparison also catches NaN. A scale of nearly nothing is replaced by 1.
        if (!(s > 1e-6f)) s = 1.0f;
        // `step` is how many points lie between the starts of neighbouring segments. Bezier
        // segments, the default, share only their end point and move on by 3; Catmull-Rom,
        // B-spline and linear ones move on by 1.
        uint32_t basis = 1, step = 3;
        if (ctype == "linear") {
            basis = 0;
            step = 1;
        } else if (basis_text == "catmullRom") {
            basis = 3;
            step = 1;
        } else if (basis_text == "bspline") {
            basis = 2;
            step = 1;
        }
        gpu_scene::Curves c;
        c.name = _str(name, a);
        c.basis = basis;
        c.points = std::pmr::vector<F3>(a);
        c.radii = std::pmr::vector<float>(a);
        c.segment_starts = std::pmr::vector<uint32_t>(a);
        c.submeshes = std::pmr::vector<gpu_scene::SubMesh>(a);
        c.points.reserve(points.size());
        c.radii.reserve(points.size());
        Bounds box;
        bool finite = true;
        for (size_t i = 0; i < points.size(); ++i) {
            const V3 p = _transform_point(W, {points[i].v[0], points[i].v[1], points[i].v[2]});
            float w = 1.0f;
            // One width holds for all points, otherwise there is one for each. When the list is
            // too short its last entry is repeated, and without widths the value is 1.
            if (widths.size() == 1)
                w = widths[0];
            else if (i < widths.size())
                w = widths[i];
            else if (!widths.empty())
                w = widths[widths.size() - 1];
            // The floor keeps a tube from having no thickness. With the value as first argument,
            // std::max returns a NaN unchanged, so the check below still sees it.
            const float radius = std::max(s * w * 0.5f, 1e-5f);
            finite = finite && std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) && std::isfinite(radius);
            c.points.push_back(maths::array3(p));
            c.radii.push_back(radius);
            // The box takes in the thickness of the tube as well as its centre line.
            box.grow(p - V3{radius, radius, radius});
            box.grow(p + V3{radius, radius, radius});
        }
        if (!finite) {
            logging::warn(Category::USD, "Skipping curves '%s': non-finite points or widths", _path_text(stage, path));
            continue;
        }
        // `o` is the first point of the current curve. A count of 1 or less, or one that reaches
        // past the points, ends the loop: the curves before it are kept and the rest are dropped.
        uint64_t o = 0;
        for (int32_t n : counts) {
            if (n <= 1 || o + uint64_t(n) > points.size()) break;
            if (basis != 0) {
                // A cubic segment needs four points. With 7 points and a step of 3 the starts are
                // 0 and 3; with a step of 1 they are 0, 1, 2 and 3. For a second curve beginning
                // at point 7 the same starts are moved up by 7.
                if (n > 3)
                    for (uint32_t t = 0; t < uint32_t(n - 3); t += step) c.segment_starts.push_back(uint32_t(o + t));
            } else {
                // A linear curve of n points has n - 1 segments, one from each point to the next.
                for (uint32_t t = 0; t + 1 < uint32_t(n); ++t) c.segment_starts.push_back(uint32_t(o + t));
            }
            o += uint64_t(n);
        }
        // Tested before the material is asked for, so a prim that is not drawn adds no material to
        // the scene.
        if (c.segment_starts.empty()) continue;
        const uint32_t index = _material(st, material, -1, has_color, name, color);
        // One range covers the segments of the whole prim, so its curves share one material.
        gpu_scene::SubMesh range;
        range.indices_start = 0;
        range.indices_count = uint32_t(c.segment_starts.size());
        range.material_index = index;
        range.source_material = index;
        c.submeshes.push_back(range);
        c.bounds_min = maths::array3(box.min);
        c.bounds_max = maths::array3(box.max);
        // The box is already in world space, so its two extreme corners are enough.
        gpu_scene::framing_box_add(&st->bounds, box.min);
        gpu_scene::framing_box_add(&st->bounds, box.max);
        list.push_back(std::move(c));
    }
    st->scene->curves = std::move(list);
}

// ---------------------------------------------------------------------------
// Default material and material functions.

void _finish_materials(Bridge_State* st) {
    // Runs after meshes and curves, which fill the material list. Afterwards the list has at least
    // one entry, and there is exactly one function per material.
    std::pmr::memory_resource* a = st->allocator;
    gpu_scene::Scene* scene = st->scene;
    if (scene->materials.empty()) {
        nodes::Pbr_Surface_Preset preset;
        preset.name = "Default_Material";
        gpu_scene::Material m;
        m.name = _str("Default_Material", a);
        m.index = 0;
        m.graph = nodes::build_pbr_surface_preset_graph(preset, a);
        m.source_text = std::pmr::string(a);
        m.texture_indices = std::pmr::vector<uint32_t>(a);
        scene->materials.push_back(std::move(m));
    }
    std::pmr::vector<gpu_scene::Material_Function> functions(a);
    functions.reserve(scene->materials.size());
    for (size_t i = 0; i < scene->materials.size(); ++i) {
        // The function's name follows from the material's index ("evaluate_material_0",
        // "evaluate_material_1"), so the two lists must keep the same order.
        const std::string name = common::format("evaluate_material_%d", int64_t(i));
        functions.push_back({_str(name, a), _str(name, a)});
    }
    scene->material_functions = std::move(functions);
}

// ---------------------------------------------------------------------------
// Lights.

// A light texture inside a package is read from it (like material textures);
// other paths are read from disk when the scene is uploaded.
int32_t _bridge_register_light_texture(Bridge_State* st, std::string_view path, bool dome) {
    // Returns the texture's index in the scene, or -1 when the path is empty or the package has no
    // such entry; the light is then built without a texture.
    if (path.empty()) return -1;
    gpu_scene::Scene* scene = st->scene;
    std::pmr::memory_resource* a = st->allocator;
    std::pmr::string key(path, a);
    // The same image may be wanted as linear data by a dome and as sRGB colour by an area light.
    // The suffix makes these two textures, while lights that agree share one.
    key += dome ? "|linear" : "|srgb";
    auto it = st->texture_map->find(key);
    if (it != st->texture_map->end()) {
        // The map is shared with the materials, so an entry found here may have been registered
        // without the wish to keep float pixels; a dome adds it afterwards.
        if (dome && it->second < scene->textures.size()) scene->textures[it->second].keep_float_pixels = 1;
        return int32_t(it->second);
    }
    const size_t slash = path.rfind('/');
    gpu_scene::Scene_Texture t;
    t.name = _str(slash == std::string_view::npos ? path : path.substr(slash + 1), a);
    // Starts out as "read from disk" and is reset once the bytes have been copied out of a
    // package.
    t.from_file = 1;
    t.keep_float_pixels = dome ? 1 : 0;
    t.path = _str(path, a);
    t.data = std::pmr::vector<uint8_t>(a);
    t.tiles = std::pmr::vector<gpu_scene::Scene_Texture_Tile>(a);
    t.is_color = dome ? 0 : 1;
    auto [outer, member, is_package] = sdf_split_package_path(path);
    if (is_package) {
        auto [package, opened] = layer_registry_get_or_open(&st->stage->registry, nullptr, outer);
        bool read = false;
        if (opened && package != nullptr && package->has_archive) {
            auto [entry, found] = usdz_find_entry(&package->archive, member);
            if (found && entry.data.size() != 0) {
                // The bytes are copied, so the texture no longer depends on the archive staying
                // open. An entry of size zero counts as not found.
                t.data.assign(entry.data.data(), entry.data.data() + entry.data.size());
                t.from_file = 0;
                const size_t ms = member.rfind('/');
                t.name = _str(ms == std::string_view::npos ? member : member.substr(ms + 1), a);
                read = true;
            }
        }
        if (!read) {
            logging::warn(Category::USD, "Light texture not found in its package: %s", path);
            return -1;
        }
    }
    // Taken before the push, so it is the position of the new texture. A texture that could not be
    // read has already returned and leaves nothing in the map, so the next light tries again.
    const uint32_t index = uint32_t(scene->textures.size());
    scene->textures.push_back(std::move(t));
    st->texture_map->emplace(std::move(key), index);
    return int32_t(index);
}

// Sorts the listed lights into three arrays: portals, infinite lights (domes and suns) and finite
// lights. Each kind is checked before it is stored, and what a check changes is collected and
// reported in one line per light.
void _build_lights(Bridge_State* st) {
    Usd_Stage* stage = st->stage;
    std::pmr::memory_resource* a = st->allocator;
    std::pmr::vector<Light> finite(a);
    std::pmr::vector<Infinite_Light> infinite(a);
    std::pmr::vector<Light_Portal> portals(a);
    finite.reserve(std::max<size_t>(st->light_paths.size(), 2));
    for (Path_Id path : st->light_paths) {
        common::Temp_Scope scope;
        Usd_Lux_Light l;
        if (!usd_extract_lux_light(stage, path, scope.allocator(), &l)) continue;
        const Matrix4f W = _world(st, path);
        if (!_finite_matrix(W)) {
            logging::warn(Category::USD, "Skipping light '%s': its transform is not finite", _path_text(stage, path));
            continue;
        }
        V3 c0 = _column(W, 0), c1 = _column(W, 1), c2 = _column(W, 2);
        const V3 c3 = _column(W, 3);
        V3 color = maths::vec3(l.color);
        // The temperature tints the light's colour: both are multiplied channel by channel.
        if (l.enable_color_temperature) {
            const V3 bb = maths::vec3(blackbody_temperature_to_rgb(l.color_temperature));
            color = {color.x * bb.x, color.y * bb.y, color.z * bb.z};
        }
        if (l.kind == Usd_Lux_Light_Kind::Portal) {
            const float l0 = maths::length(c0), l1 = maths::length(c1);
            // A portal needs two axes with a length, as its direction is worked out from them. The
            // negated comparison also drops NaN.
            if (!(l0 > 1e-6f) || !(l1 > 1e-6f)) continue;
            // X is reversed, which makes the normal point along the light's local -Z: without
            // rotation, (-1,0,0) x (0,1,0) = (0,0,-1).
            const V3 right = c0 * (-1.0f / l0), up = c1 * (1.0f / l1);
            const V3 n = maths::cross(right, up);
            if (maths::length(n) == 0.0f) continue;
            // right and up are of length one (or zero, where a column's length
            // overflows): n is finite, and not zero here.
            const V3 normal = maths::normalize(n);
            if (!(maths::length(normal) > 1e-6f)) continue;
            Light_Portal p{};
            _set_packed3(&p.center, c3);
            // The axes are stored at length one, so their scale moves into width and height: a
            // width of 2 under a scale of 3 becomes 6.
            p.width = std::max(l.width * l0, 1e-4f);
            _set_packed3(&p.right, right);
            p.height = std::max(l.height * l1, 1e-4f);
            _set_packed3(&p.up, up);
            _set_packed3(&p.normal, normal);
            portals.push_back(p);
            continue;
        }
        const bool dome = l.kind == Usd_Lux_Light_Kind::Dome;
        const int32_t texture = _bridge_register_light_texture(st, l.texture_path, dome);
        if (l.kind == Usd_Lux_Light_Kind::Distant || dome) {
            // An infinite light has only a direction, so scale is taken out of its axes. An axis
            // of almost no length stays as it is and is left to the check below.
            for (V3* c : {&c0, &c1, &c2})
                if (maths::length(*c) > 1e-6f) *c = maths::normalize(*c);
            Matrix4f T = MATRIX4F_IDENTITY;
            _set_column(&T, 0, c0, 0);
            _set_column(&T, 1, c1, 0);
            _set_column(&T, 2, c2, 0);
            Matrix4f inv = MATRIX4F_IDENTITY;
            // For a pure rotation the transpose is the inverse. That is why the axes were
            // normalised first and the translation was left out.
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) inv.m[i][j] = T.m[j][i];
            Infinite_Light inf{};
            _set_float4x4(&inf.transform, T);
            _set_float4x4(&inf.world_to_light, inv);
            _set_packed3(&inf.color, color);
            inf.intensity = l.intensity;
            inf.exposure = l.exposure;
            std::string changed;
            if (dome) {
                inf.type = texture >= 0 ? InfiniteLightType::Environment_Map : InfiniteLightType::Solid_Ambient;
                inf.texture_index = texture;
                // A dome that leaves the choice to the scene follows the stage's up axis. The flag
                // tells the renderer that the dome's pole is Z and not Y.
                const bool pole_z =
                    l.pole_axis == Usd_Lux_Pole_Axis::Z || (l.pole_axis == Usd_Lux_Pole_Axis::Scene && st->z_up);
                inf.flags = pole_z ? 1u : 0u;
            } else {
                inf.type = InfiniteLightType::Distant_Sun;
                inf.texture_index = -1;
                // The angle is given in degrees; the default is the schema's.
                constexpr float DEGREE = 0.017453292f;
                // The check works in degrees, so the widest diameter is converted to degrees for
                // it and the result back to radians: 0.53 degrees become about 0.00925.
                inf.angular_diameter =
                    DEGREE * gpu_scene::light_size_make_sane(l.angle, 0.53f, gpu_scene::SUN_DIAMETER_WIDEST / DEGREE,
                                                             "angle", &changed);
            }
            bool usable = true;
            // May alter the light in place and says what it changed. The intensity of a distant
            // light that is not normalised is marked for different treatment; a dome never is.
            const std::string judged = gpu_scene::infinite_light_make_sane(&inf, !dome && !l.normalize, &usable);
            if (!usable) {
                if (!judged.empty())
                    logging::warn(Category::USD, "Skipping light '%s': %s", _path_text(stage, path), judged);
                continue;
            }
            // Joins the two messages, with a comma only when both say something.
            changed += (changed.empty() || judged.empty() ? "" : ", ") + judged;
            if (!changed.empty()) logging::warn(Category::USD, "Light '%s': %s", _path_text(stage, path), changed);
            infinite.push_back(inf);
            continue;
        }
        Light out{};
        out.texture_index = texture;
        out.spread = PI_F;
        // What was changed on the way, named in the light's one line.
        std::string changed;
        switch (l.kind) {
            case Usd_Lux_Light_Kind::Sphere:
                // A sphere light becomes a spot only if a cone angle was authored and is below 90
                // degrees; otherwise it shines all round.
                if (l.cone_angle_authored && l.cone_angle < 89.99f) {
                    out.type = LightType::Spot;
                    out.size_a = l.treat_as_point ? 0.0f : l.radius;
                    // USD gives the angle from the axis to the edge, and here the full opening in
                    // radians is stored: 30 degrees become 60, about 1.047.
                    out.size_b = 2.0f * l.cone_angle * PI_F / 180.0f;
                    out.spread = l.cone_softness_authored ? std::clamp(l.cone_softness, 0.0f, 1.0f) : 0.0f;
                } else {
                    out.type = LightType::Sphere_Point;
                    out.size_a = l.treat_as_point ? 0.0f : l.radius;
                }
                break;
            // Geometry and mesh lights are stood in for by a rectangle of the light's width and
            // height; their actual shape is not used.
            case Usd_Lux_Light_Kind::Rect:
            case Usd_Lux_Light_Kind::Geometry:
            case Usd_Lux_Light_Kind::Mesh_Light:
                out.type = LightType::Rect_Area;
                out.size_a = l.width;
                out.size_b = l.height;
                break;
            case Usd_Lux_Light_Kind::Disk:
                // Judged as the radius it is given as; the ellipse's width
                // and height are judged again below.
                out.type = LightType::Ellipse_Area;
                // An ellipse is sized by its full width and height, so the radius is doubled: 0.5
                // gives 1 by 1.
                out.size_a = out.size_b =
                    2.0f * gpu_scene::light_size_make_sane(l.radius, 0.5f, 0.5f * gpu_scene::LIGHT_SIZE_LIMIT,
                                                           "radius", &changed);
                break;
            case Usd_Lux_Light_Kind::Cylinder:
                out.type = LightType::Cylinder_Area;
                out.size_a = l.treat_as_line ? 0.001f : l.radius;
                out.size_b = l.length;
                break;
            // Inside the switch this continues the loop over the lights, so a light of another
            // kind is left out.
            default: continue;
        }
        // The light as placed and sized is judged before its power is worked
        // out from its size.
        Matrix4f T = W;
        // Reversing X and Z together is a half turn about Y: the light faces the other way without
        // being mirrored. A sphere point shines alike in all directions and needs no turn.
        if (out.type != LightType::Sphere_Point) {
            _set_column(&T, 0, c0 * -1.0f, W.m[0][3]);
            _set_column(&T, 2, c2 * -1.0f, W.m[2][3]);
        }
        _set_float4x4(&out.transform, T);
        _set_packed3(&out.color, color);
        out.intensity = l.intensity;
        out.exposure = l.exposure;
        bool usable = true;
        // Corrects position, axes and sizes in place. It must come before the emission check,
        // which works from the corrected area.
        const std::string shape = gpu_scene::light_shape_make_sane(&out, &usable);
        if (!usable) {
            logging::warn(Category::USD, "Skipping light '%s': %s", _path_text(stage, path), shape);
            continue;
        }
        changed += (changed.empty() || shape.empty() ? "" : ", ") + shape;
        // What it gives is judged as the renderer takes it, its power worked
        // out from its area where its intensity is a radiance.
        const std::string disk_said =
            l.kind == Usd_Lux_Light_Kind::Disk ? common::format("radius %g", double(0.5f * out.size_a)) : "";
        const std::string gives = gpu_scene::light_emission_make_sane(
            &out, !l.normalize, disk_said.empty() ? nullptr : disk_said.c_str(), &usable);
        if (!usable) {
            if (!gives.empty())
                logging::warn(Category::USD, "Skipping light '%s': %s", _path_text(stage, path), gives);
            continue;
        }
        changed += (changed.empty() || gives.empty() ? "" : ", ") + gives;
        if (!changed.empty()) logging::warn(Category::USD, "Light '%s': %s", _path_text(stage, path), changed);
        finite.push_back(out);
    }
    st->scene->lights = std::move(finite);
    st->scene->infinite_lights = std::move(infinite);
    st->scene->portals = std::move(portals);
}

// The fallback lights for the camera the run starts on (the bound one), said
// once; the window places them again for any other camera it looks through.
void _bridge_append_fallback_lights(Bridge_State* st) {
    gpu_scene::Scene* scene = st->scene;
    // Needs at least one camera, or the subtraction would wrap around; _build_cameras makes sure
    // of that. The minimum guards against an active index beyond the list.
    const gpu_scene::Camera& cam = scene->cameras[std::min<size_t>(scene->active_camera, scene->cameras.size() - 1)];
    const gpu_scene::Fallback_Placement placement = gpu_scene::fallback_lights_append(*scene, cam, &scene->lights, &scene->infinite_lights);
    scene->fallback_lights = true;
    logging::info(Category::USD, "%s", gpu_scene::fallback_lights_note(cam, placement));
}

// ---------------------------------------------------------------------------
// Cameras.

// The value of `key` in a dictionary, by its token.
const Sdf_Value* _dict_get(Usd_Stage* stage, const Sdf_Value* dict, std::string_view key) {
    // Accepts null and values that are not dictionaries, so lookups can be chained without a test
    // at each level. The result points into the dictionary, which must stay alive while it is
    // used.
    if (dict == nullptr || dict->tag != Sdf_Value_Tag::Dictionary) return nullptr;
    auto [token, known] = token_find(stage->token_pool, key);
    if (!known) return nullptr;
    for (const Dictionary_Entry& e : dict->dictionary.entries)
        if (e.key == token) return e.value;
    return nullptr;
}

std::pair<V3, bool> _bridge_dict_get_vec3f(Usd_Stage* stage, const Sdf_Value* dict, std::string_view key) {
    const Sdf_Value* v = _dict_get(stage, dict, key);
    if (v == nullptr) return {{}, false};
    double d[3];
    // A value that cannot be read as three numbers counts as missing, so the callers have a single
    // case to handle.
    if (!_sdf_value_to_vec3d(v, d)) return {{}, false};
    return {{float(d[0]), float(d[1]), float(d[2])}, true};
}

// Takes pairs stored as float, double or half. The third element of the result is only filler, and
// a value of another type counts as missing.
std::pair<F3, bool> _read_float2(Usd_Stage* stage, Path_Id prim, std::string_view name, double time) {
    common::Temp_Scope scope;
    Sdf_Value v;
    if (!_read_attribute(stage, prim, name, time, scope.allocator(), &v)) return {{}, false};
    switch (v.tag) {
        case Sdf_Value_Tag::Vec2f: return {{v.vec2f.v[0], v.vec2f.v[1], 0}, true};
        case Sdf_Value_Tag::Vec2d: return {{float(v.vec2d.v[0]), float(v.vec2d.v[1]), 0}, true};
        case Sdf_Value_Tag::Vec2h: return {{half_to_float(v.vec2h.v[0]), half_to_float(v.vec2h.v[1]), 0}, true};
        default: return {{}, false};
    }
}

gpu_scene::Camera _camera_from_basis(std::string_view name, V3 right, V3 up, V3 forward, V3 position,
                                     std::pmr::memory_resource* a) {
    gpu_scene::Camera c;
    c.name = _str(name, a);
    Matrix4f M = MATRIX4F_IDENTITY;
    _set_column(&M, 0, right, 0);
    _set_column(&M, 1, up, 0);
    // A camera looks along its local -Z, so the third column holds the reversed forward direction.
    _set_column(&M, 2, forward * -1.0f, 0);
    _set_column(&M, 3, position, 1);
    c.transform = _mat4(M);
    return c;
}

// Collects the stage's cameras and picks the active one. If none is usable, a camera is made from
// the viewport settings of the root layer or, failing that, from the bounds of the scene, so the
// list is not empty afterwards.
void _build_cameras(Bridge_State* st) {
    Usd_Stage* stage = st->stage;
    std::pmr::memory_resource* a = st->allocator;
    gpu_scene::Scene* scene = st->scene;
    std::pmr::vector<gpu_scene::Camera> cameras(a);
    cameras.reserve(std::max<size_t>(st->camera_paths.size(), 1));

    // Declared out here because `settings`, and what is later found in it, point into this value.
    Sdf_Value layer_data;
    bool has_layer_data = false;
    if (stage->root_layer) {
        auto [v, found] = sdf_layer_get_field_value(stage->root_layer, PATH_ABSOLUTE_ROOT,
                                                    token_id(Well_Known_Token::Custom_Layer_Data));
        layer_data = v;
        has_layer_data = found;
    }
    const Sdf_Value* settings = has_layer_data ? _dict_get(stage, &layer_data, "cameraSettings") : nullptr;
    std::string_view bound;
    if (const Sdf_Value* b = _dict_get(stage, settings, "boundCamera")) {
        // The bound camera may be written as a token or as an asset path; either way its text is
        // compared with the full paths of the cameras.
        if (b->tag == Sdf_Value_Tag::Token) bound = token_to_string(stage->token_pool, b->token);
        if (b->tag == Sdf_Value_Tag::Asset_Path) bound = token_to_string(stage->token_pool, b->asset_path.token);
    }
    // A camera whose values a float renderer cannot hold is mended, or left
    // out when it cannot be; `replaced` names the values replaced as it was
    // read, in the same line.
    auto keep_sane = [&](gpu_scene::Camera&& cam, std::string_view where, const std::string& replaced) {
        bool usable = true;
        const std::string made_sane = gpu_scene::camera_make_sane(&cam, &usable);
        if (!usable) {
            logging::warn(Category::USD, "Camera '%s' left out: %s", where, made_sane);
            return false;
        }
        const std::string changed =
            replaced + (replaced.empty() || made_sane.empty() ? "" : ", ") + made_sane;
        if (!changed.empty()) logging::warn(Category::USD, "Camera '%s': %s", where, changed);
        cameras.push_back(std::move(cam));
        return true;
    };
    uint32_t active = 0;
    for (Path_Id path : st->camera_paths) {
        gpu_scene::Camera cam;
        std::string replaced;
        if (!usd_extract_camera(stage, path, st->time, a, &cam, &replaced)) continue;
        // Taken before the camera is added, so it is the camera's place in the list if it is kept.
        // Cameras that are left out use up no index.
        const uint32_t index = uint32_t(cameras.size());
        if (!keep_sane(std::move(cam), _path_text(stage, path), replaced)) continue;
        // When nothing is bound, or the bound camera was left out, the first camera in the list
        // stays active.
        if (!bound.empty() && bound == _path_text(stage, path)) active = index;
    }
    if (cameras.empty()) {
        const V3 up = st->z_up ? V3{0, 0, 1} : V3{0, 1, 0};
        const Sdf_Value* persp = _dict_get(stage, settings, "Perspective");
        auto [position, has_position] = _bridge_dict_get_vec3f(stage, persp, "position");
        auto [target, has_target] = _bridge_dict_get_vec3f(stage, persp, "target");
        if (has_position && has_target) {
            const maths::Mat4 m = maths::matrix4_camera_to_world(position, target, up);
            // The floor keeps the distance usable when position and target coincide. The far clip
            // follows from it: a distance of 5 gives 1000, the minimum, and one of 20 gives 2000.
            const float distance = std::max(maths::length(target - position), 0.1f);
            gpu_scene::Camera c;
            c.name = _str("Perspective_Settings_Camera", a);
            c.transform = m;
            c.focus_distance = distance;
            c.near_clip = 0.01f;
            c.far_clip = std::max(100.0f * distance, 1000.0f);
            c.focal_length = 50.0f;
            c.horizontal_aperture = 36.0f;
            c.vertical_aperture = 24.0f;
            c.program_made = true;
            keep_sane(std::move(c), "Perspective_Settings_Camera", {});
        }
        // Asked again because the camera made from the settings may be missing or may have been
        // left out by the check.
        if (cameras.empty()) {
            const std::string left_out = gpu_scene::framing_box_problem(st->bounds);
            if (!left_out.empty()) logging::warn(Category::USD, "Default framing camera: %s", left_out);
            // The direction from which the scene is viewed depends on the up axis, so that the
            // camera looks down at it from above in both cases.
            const V3 from = st->z_up ? V3{-0.8f, -0.9f, 0.6f} : V3{0.7f, 0.9f, 0.8f};
            cameras.push_back(gpu_scene::framing_camera(st->bounds, from, up, "Default_Framing_Camera", a));
        }
        active = 0;
    }
    scene->cameras = std::move(cameras);
    scene->active_camera = active;
    scene->up_axis = st->z_up ? gpu_scene::Up_Axis::Z : gpu_scene::Up_Axis::Y;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public procedures.

double usd_bridge_read_time(Usd_Stage* stage) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    // Only the root layer is asked. NaN comes back when there is no start time code, or when it is
    // not a finite number.
    if (stage->root_layer != nullptr) {
        auto [v, found] = sdf_layer_get_field_value(stage->root_layer, PATH_ABSOLUTE_ROOT,
                                                    token_id(Well_Known_Token::Start_Time_Code));
        double t = 0;
        if (found && _sdf_value_to_f64(&v, &t) && std::isfinite(t)) return t;
    }
    return std::numeric_limits<double>::quiet_NaN();
}

// Takes the mesh apart: the arrays are moved into the result and the rest is destroyed, so the
// caller must not use `mesh` afterwards or destroy it again.
gpu_scene::Mesh usd_extracted_mesh_to_gpu_mesh(Usd_Extracted_Mesh* mesh, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(mesh != nullptr, "Usd_Extracted_Mesh pointer is nil");
    gpu_scene::Mesh out;
    out.name = _str(mesh->name, allocator);
    Bounds b;
    // Has to be done before the positions are moved out below.
    for (const F3& p : mesh->positions) b.grow(maths::vec3(p));
    // Without vertices the box would stay inside out at 1e30, so it becomes a point at the origin.
    // `bounds_valid` depends on the indices instead: without triangles the box is marked as not
    // valid.
    if (mesh->positions.empty()) b.min = b.max = {0, 0, 0};
    out.bounds_min = maths::array3(b.min);
    out.bounds_max = maths::array3(b.max);
    out.bounds_valid = !mesh->indices.empty();
    out.positions = std::move(mesh->positions);
    out.normals = std::move(mesh->normals);
    out.tangents = std::move(mesh->tangents);
    out.indices = std::move(mesh->indices);
    out.submeshes = std::move(mesh->submeshes);
    out.uv_maps = std::pmr::vector<gpu_scene::UV_Map>(allocator);
    out.uv_maps.push_back({_str("st", allocator), std::move(mesh->uvs)});
    if (!mesh->color_attributes.empty()) {
        out.color_attributes = std::move(mesh->color_attributes);
    } else if (mesh->_vertex_color.has_color && !out.positions.empty()) {
        // One display colour for the whole mesh: materials that read the
        // "displayColor" primvar find it as a vertex attribute all the same.
        out.color_attributes = std::pmr::vector<gpu_scene::ColorAttribute>(allocator);
        // The positions have already been moved, so the number of vertices comes from `out`.
        out.color_attributes.push_back(
            {_str("displayColor", allocator),
             std::pmr::vector<std::array<float, 4>>(out.positions.size(), mesh->_vertex_color.color, allocator)});
    }
    out.attribute_streams = std::pmr::vector<gpu_scene::Attribute_Stream>(allocator);
    usd_extracted_mesh_destroy(mesh, allocator);
    return out;
}

// Returns false only when the prim is missing or is not a camera; bad values are replaced by
// defaults instead. `replaced`, if given, gets the text on lens values that were authored but
// unusable.
bool usd_extract_camera(Usd_Stage* stage, Path_Id path, double time, std::pmr::memory_resource* allocator,
                        gpu_scene::Camera* out, std::string* replaced) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(stage->token_pool != nullptr, "Token_Pool pointer is nil");
    LMK_ASSERT(stage->path_table != nullptr, "Sdf_Path_Table pointer is nil");
    auto [r, found] = usd_stage_get_prim_by_id(stage, path);
    if (!found || r == nullptr || _type_of(stage, r) != "Camera") return false;
    const Matrix4f W = usd_compute_scene_world_transform_f32(stage, path, nullptr, time);
    const auto loc = common::Src_Loc::current();
    auto f32 = [&](std::string_view name) { return _geom_resolve_f32(stage, path, name, loc, time); };
    auto [projection, has_projection] = _geom_resolve_token_string(stage, path, "projection", loc, time);
    uint32_t proj = 0;
    if (has_projection && projection == "orthographic") {
        proj = 1;
    } else if (has_projection && !projection.empty() && projection != "perspective") {
        logging::warn(Category::USD, "UsdGeomCamera '%s': unknown projection token '%s', defaulting to 'perspective'",
                      _path_text(stage, path), projection);
    }
    std::string lens;
    // A value that was not authored falls back silently, while one that was authored but is not
    // above 1e-5 is also noted: "focal length 0 replaced by 50". NaN fails the comparison and is
    // replaced too.
    auto positive = [&lens](std::pair<float, bool> v, float fallback, const char* what) {
        if (v.second && v.first > 1e-5f) return v.first;
        if (v.second)
            common::format_append(lens, "%s%s %g replaced by %g", lens.empty() ? "" : ", ", what, double(v.first),
                                  double(fallback));
        return fallback;
    };
    // Zero is allowed here, and a negative or NaN value falls back without a note.
    auto non_negative = [](std::pair<float, bool> v, float fallback) {
        return v.second && v.first >= 0.0f ? v.first : fallback;
    };
    const V3 position = _column(W, 3);
    V3 forward = _column(W, 2) * -1.0f;
    V3 up_hint = _column(W, 1);
    // Rejects both ends: an axis of almost no length and one whose length overflows a float.
    // Neither can be divided by its length.
    auto normalisable = [](V3 v) {
        const float l = maths::length(v);
        return l > 1e-6f && std::isfinite(l);
    };
    gpu_scene::Camera c;
    if (normalisable(forward) && normalisable(up_hint)) {
        forward = maths::normalize(forward);
        up_hint = maths::normalize(up_hint);
        // The axes are made perpendicular by two cross products: forward is kept, right is taken
        // from it and the up hint, and up is then rebuilt. Shear and scale in the camera's
        // transform thus do not reach the view.
        const V3 right = maths::normalize(maths::cross(forward, up_hint));
        const V3 up = maths::cross(right, forward);
        c = _camera_from_basis(_name_of(stage, path), right, up, forward, position, allocator);
    } else {
        // Axes scaled beyond what a float length holds (or to nothing) are
        // handed on as they stand: the camera check finds the directions they
        // point along, or leaves the camera out, and names the scale.
        c = _camera_from_basis(_name_of(stage, path), _column(W, 0), up_hint, forward, position, allocator);
    }
    c.projection = proj;
    c.focal_length = positive(f32("focalLength"), 50.0f, "focal length");
    c.horizontal_aperture = positive(f32("horizontalAperture"), 20.955f, "horizontal aperture");
    c.vertical_aperture = positive(f32("verticalAperture"), 15.2908f, "vertical aperture");
    // Focus distance and clipping range are lengths in stage units, like every
    // other length of the stage.
    // A focus distance not given is 0 in the format, which depth of field
    // takes as 10 units; it says nothing of where the subject is.
    const float focus = non_negative(f32("focusDistance"), 0.0f);
    c.focus_distance = focus > 1e-5f ? focus : 10.0f;
    c.focus_given = focus > 1e-5f;
    c.f_stop = non_negative(f32("fStop"), 0.0f);
    auto [clip, has_clip] = _read_float2(stage, path, "clippingRange", time);
    if (has_clip && std::isfinite(clip[0]) && std::isfinite(clip[1])) {
        // A range whose near end lies at or beyond its far end is judged with
        // the camera's other values, once its far end is.
        c.near_clip = std::max(clip[0], 0.001f);
        c.far_clip = clip[1] > 0.0f ? clip[1] : 10000.0f;
    } else {
        c.near_clip = 0.01f;
        c.far_clip = 10000.0f;
    }
    // Exposure in stops; what follows from shutter, film speed and aperture is added to it below.
    auto [exposure, has_exposure] = f32("exposure");
    if (!has_exposure) exposure = 0.0f;
    // Tries the first name, then the second, then the fallback. A negative value under the first
    // name counts as not given, so the second is still asked.
    auto first_of = [&](std::string_view primary, std::string_view legacy, float fallback) {
        auto p = f32(primary);
        if (p.second && p.first >= 0.0f) return p.first;
        auto l = f32(legacy);
        return l.second && l.first >= 0.0f ? l.first : fallback;
    };
    const float exposure_time = first_of("exposure:time", "exposureTime", 1.0f);
    const float iso = first_of("exposure:iso", "exposureIso", 100.0f);
    const float responsivity = first_of("exposure:responsivity", "exposureResponsivity", 1.0f);
    float N = 1.0f;
    // When "exposure:fStop" is present it decides alone, even if its value is unusable and 1 is
    // taken; the other name is read only when it is absent.
    if (auto fs = f32("exposure:fStop"); fs.second) {
        if (fs.first > 1e-6f) {
            N = fs.first;
        } else {
            logging::warn(Category::USD, "UsdGeomCamera '%s': non-positive exposure:fStop (%v), falling back to 1.0",
                          _path_text(stage, path), fs.first);
        }
    } else if (auto legacy = f32("exposureFStop"); legacy.second && legacy.first > 1e-6f) {
        N = legacy.first;
    }
    // With the defaults this is 1 * 100 * 1 / (100 * 1 * 1) = 1, which changes nothing. An ISO of
    // 400 gives 4, and so two stops more. The floor under the divisor prevents a division by zero.
    const float ratio = std::max(exposure_time, 0.0f) * std::max(iso, 0.0f) * std::max(responsivity, 0.0f) /
                        std::max(100.0f * N * N, 1e-6f);
    // Dividing the natural logarithm by ln 2 turns the ratio into stops. Ratios of almost zero are
    // left out, as their logarithm would run off towards minus infinity.
    if (std::fabs(ratio - 1.0f) > 1e-5f && ratio > 1e-7f) exposure += std::log(ratio) / 0.6931472f;
    c.exposure = exposure;
    *out = std::move(c);
    if (replaced) *replaced = std::move(lens);
    return true;
}

// Reads the points of one instancer as prototype index, world transform and id. Points that are
// hidden or whose index is out of range are dropped. `targets` is a view of the stage's own record
// and not a copy; false means that nothing can be placed, and the reason has been logged.
bool usd_extract_point_instancer(Usd_Stage* stage, Path_Id path, double time,
                                 std::vector<_Bridge_Point_Instance>* instances, Slice<Path_Id>* targets) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    const std::string_view text = _path_text(stage, path);
    const Matrix4f W = usd_compute_scene_world_transform_f32(stage, path, nullptr, time);
    auto [token, known] = token_find(stage->token_pool, "prototypes");
    if (!known) {
        logging::warn(Category::USD, "Skipping PointInstancer '%s': missing 'prototypes' relationship", text);
        return false;
    }
    const Usd_Property_Record* rel = nullptr;
    if (auto [prop, has] = sdf_path_find_property(stage->path_table, path, token); has) {
        auto [rec, found] = usd_stage_get_property_by_id(stage, prop);
        if (found) rel = rec;
    }
    if (rel == nullptr || rel->target_paths.empty()) {
        logging::warn(Category::USD, "Skipping PointInstancer '%s': empty 'prototypes' relationship targets", text);
        return false;
    }
    *targets = rel->target_paths;
    const int64_t K = int64_t(rel->target_paths.size());
    common::Temp_Scope scope;
    std::pmr::memory_resource* tmp = scope.allocator();
    const auto loc = common::Src_Loc::current();
    Slice<int32_t> proto_indices = _geom_resolve_i32_array(stage, path, "protoIndices", tmp, loc, time);
    Slice<Vec3f> positions = _geom_resolve_vec3f_array(stage, path, "positions", tmp, loc, time);
    if (proto_indices.empty() || positions.empty()) {
        logging::warn(Category::USD, "Skipping PointInstancer '%s': empty protoIndices (%d) or positions (%d)", text,
                      int64_t(proto_indices.size()), int64_t(positions.size()));
        return false;
    }
    // Positions and prototype indices belong together by index. When one list is longer, its
    // surplus is ignored.
    const size_t n = std::min(proto_indices.size(), positions.size());
    // Orientations: half, float or double quaternions, real part stored last.
    std::vector<std::array<float, 4>> orientations;
    // The first of the two names that holds a quaternion array is used and the other is not read.
    // A value of another type does not end the search.
    for (std::string_view name : {"orientations", "orientationsf"}) {
        Sdf_Value v;
        if (!_read_attribute(stage, path, name, time, tmp, &v)) continue;
        if (v.tag == Sdf_Value_Tag::Quath_Array) {
            for (const Quath& q : v.quath_array)
                orientations.push_back({half_to_float(q.v[0]), half_to_float(q.v[1]), half_to_float(q.v[2]),
                                        half_to_float(q.v[3])});
        } else if (v.tag == Sdf_Value_Tag::Quatf_Array) {
            for (const Quatf& q : v.quatf_array) orientations.push_back({q.v[0], q.v[1], q.v[2], q.v[3]});
        } else if (v.tag == Sdf_Value_Tag::Quatd_Array) {
            for (const Quatd& q : v.quatd_array)
                orientations.push_back({float(q.v[0]), float(q.v[1]), float(q.v[2]), float(q.v[3])});
        } else {
            continue;
        }
        break;
    }
    Slice<Vec3f> scales = _geom_resolve_vec3f_array(stage, path, "scales", tmp, loc, time);
    Slice<int64_t> ids = _geom_resolve_i64_array(stage, path, "ids", tmp, loc);
    Slice<int64_t> invisible = _geom_resolve_i64_array(stage, path, "invisibleIds", tmp, loc);
    // Used as a set. It joins two sources, the ids deactivated through metadata and those in
    // "invisibleIds", because both keep a point from being drawn.
    std::unordered_map<int64_t, bool> hidden;
    if (auto [field, has_field] = token_find(stage->token_pool, "inactiveIds"); has_field) {
        auto [v, found] = usd_resolve_prim_metadata_by_id(stage, path, field, tmp);
        if (found && v.tag == Sdf_Value_Tag::Int64_List_Op && v.int64_list_op != nullptr)
            for (int64_t id : list_op_ordered_elements(*v.int64_list_op, tmp)) hidden[id] = true;
    }
    for (int64_t id : invisible) hidden[id] = true;
    int64_t out_of_range = 0;
    instances->reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const int64_t p = proto_indices[i];
        // Checked here so that the caller can index its targets without a test of its own. Such
        // points are only counted, and one warning at the end reports them all.
        if (p < 0 || p >= K) {
            ++out_of_range;
            continue;
        }
        // Hiding works by id and not by position. Without an authored id the point's index is its
        // id: with ids {7, 9}, hiding 9 removes point 1.
        const int64_t id = i < ids.size() ? ids[i] : int64_t(i);
        if (!hidden.empty() && hidden.count(id)) continue;
        const V3 s = i < scales.size() ? V3{scales[i].v[0], scales[i].v[1], scales[i].v[2]} : V3{1, 1, 1};
        std::array<float, 4> q = i < orientations.size() ? orientations[i] : std::array<float, 4>{0, 0, 0, 1};
        const float q2 = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
        // The rotation formula below holds only for a unit quaternion. One of zero length, or with
        // NaN or infinity in it, becomes "no rotation" instead.
        if (q2 > 1e-12f && std::isfinite(q2)) {
            const float inv = 1.0f / std::sqrt(q2);
            for (float& c : q) c *= inv;
        } else {
            q = {0, 0, 0, 1};
        }
        const float x = q[0], y = q[1], z = q[2], w = q[3];
        // The columns of the rotation matrix. For a quarter turn about Z, z and w are both about
        // 0.7071, and r0 comes out as (0,1,0) and r1 as (-1,0,0): X turns to Y.
        const V3 r0 = {1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)};
        const V3 r1 = {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)};
        const V3 r2 = {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)};
        Matrix4f L = MATRIX4F_IDENTITY;
        // Scaling the columns applies the scale before the rotation, and the translation comes
        // last. The instancer's own world transform is then put on top of that.
        _set_column(&L, 0, r0 * s.x, 0);
        _set_column(&L, 1, r1 * s.y, 0);
        _set_column(&L, 2, r2 * s.z, 0);
        _set_column(&L, 3, {positions[i].v[0], positions[i].v[1], positions[i].v[2]}, 1);
        instances->push_back({p, _compose(W, L), id});
    }
    if (out_of_range > 0)
        logging::warn(Category::USD, "PointInstancer '%s': skipped %d instances with out-of-range protoIndex (prototypes=%d)",
                      text, out_of_range, K);
    return true;
}

// Runs the steps in the order they need: the walk, the extraction, and then the parts of the
// scene. The root layer's start time and the up axis are read first because the walk and the later
// steps depend on them.
void usd_convert_stage_to_gpu_scene(Usd_Stage* stage, std::pmr::memory_resource* allocator, gpu_scene::Scene* out,
                                    const Bridge_Options& options) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(stage->token_pool != nullptr, "Token_Pool pointer is nil");
    LMK_ASSERT(stage->path_table != nullptr, "Sdf_Path_Table pointer is nil");
    LMK_ASSERT(out != nullptr, "Scene pointer is nil");
    common::Temp_Scope scope;
    // Both tables live for this one call and are shared by its steps, so meshes, curves and lights
    // reuse what an earlier step has already loaded or compiled.
    Shade_Texture_Map texture_map(allocator);
    Bridge_Material_Cache material_cache(allocator);
    texture_map.reserve(64);
    material_cache.reserve(64);
    // The scene is built up locally and moved to `out` at the end, so `out` is not left half
    // filled if a step throws.
    gpu_scene::Scene scene;
    scene.materials = std::pmr::vector<gpu_scene::Material>(allocator);
    scene.textures = std::pmr::vector<gpu_scene::Scene_Texture>(allocator);
    scene.lights = std::pmr::vector<Light>(allocator);

    Bridge_State st;
    st.stage = stage;
    st.allocator = allocator;
    st.time = usd_bridge_read_time(stage);
    st.z_up = _root_stack_up_axis_is_z(stage);
    scene.up_axis = st.z_up ? gpu_scene::Up_Axis::Z : gpu_scene::Up_Axis::Y;
    st.max_threads = options.max_threads;
    st.scene = &scene;
    st.texture_map = &texture_map;
    st.material_cache = &material_cache;

    using Clock = std::chrono::steady_clock;
    auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    const Clock::time_point t0 = Clock::now();
    _walk(&st);
    const Clock::time_point t1 = Clock::now();
    std::vector<Usd_Extracted_Mesh> outputs;
    std::vector<uint8_t> ok;
    _bridge_extract_all_prototypes(&st, &outputs, &ok);
    const Clock::time_point t2 = Clock::now();
    _build_meshes_and_instances(&st, &outputs, ok);
    _build_curves(&st);
    _finish_materials(&st);
    _build_lights(&st);
    _build_cameras(&st);
    // Only a stage that gives no light at all gets the fallback lights. They are placed by the
    // active camera, so this must follow the cameras.
    if (scene.lights.empty() && scene.infinite_lights.empty()) _bridge_append_fallback_lights(&st);
    *out = std::move(scene);
    // The walk, the extraction and the whole conversion, in milliseconds. The third value runs
    // from the start, so it contains the first two.
    if (options.timings) *options.timings = {ms(t0, t1), ms(t1, t2), ms(t0, Clock::now())};
}

// ---------------------------------------------------------------------------
// Canonical dump.

namespace {

uint64_t _fnv(const void* data, size_t bytes) { return common::fnv1a64_bytes(data, bytes); }
// Writes an array as "count:hash" over its raw bytes. The elements must therefore have no padding,
// and two arrays that differ in a single bit, even 0.0 against -0.0, are expected to give
// different texts.
template <class V>
std::string _sum(const V& v) {
    return common::format("%d:%x", int64_t(v.size()), _fnv(v.data(), v.size() * sizeof(v[0])));
}

}  // namespace

// Writes the scene as text, one line per object and in the order of the arrays, with large arrays
// reduced to count and hash. Two conversions can thus be compared line by line, and a difference
// points to the object it comes from.
std::string usd_bridge_dump_scene(const gpu_scene::Scene& s) {
    std::string out = common::format("meshes %d instances %d materials %d textures %d lights %d infinite %d portals %d "
                                     "cameras %d curves %d active %d\n",
                                     int64_t(s.meshes.size()), int64_t(s.instances.size()),
                                     int64_t(s.materials.size()), int64_t(s.textures.size()),
                                     int64_t(s.lights.size()), int64_t(s.infinite_lights.size()),
                                     int64_t(s.portals.size()), int64_t(s.cameras.size()), int64_t(s.curves.size()),
                                     int64_t(s.active_camera));
    for (const gpu_scene::Mesh& m : s.meshes) {
        out += common::format("mesh %s p %s n %s t %s i %s", std::string_view(m.name), _sum(m.positions), _sum(m.normals),
                              _sum(m.tangents), _sum(m.indices));
        for (const gpu_scene::UV_Map& uv : m.uv_maps) out += common::format(" uv %s %s", std::string_view(uv.name), _sum(uv.uvs));
        for (const gpu_scene::ColorAttribute& c : m.color_attributes)
            out += common::format(" color %s %s", std::string_view(c.name), _sum(c.colors));
        for (const gpu_scene::SubMesh& sm : m.submeshes)
            out += common::format(" sub %d+%d m%d f%d", int64_t(sm.indices_start), int64_t(sm.indices_count),
                                  int64_t(sm.material_index), int64_t(sm.source_flag));
        out += "\n";
    }
    for (const gpu_scene::Instance& i : s.instances) {
        out += common::format("instance %s mesh %d xf %x", std::string_view(i.name), int64_t(i.mesh_index),
                              _fnv(i.transform.m, sizeof i.transform.m));
        for (uint32_t b : i.material_bindings) out += common::format(" b%d", int64_t(b));
        out += "\n";
    }
    for (const gpu_scene::Material& m : s.materials)
        out += common::format("material %d %s nodes %d textures %s flags %d%d%d\n", int64_t(m.index), std::string_view(m.name),
                              int64_t(m.graph.nodes.size()), _sum(m.texture_indices), int64_t(m.transparent),
                              int64_t(m.transmissive), int64_t(m.emissive));
    for (const gpu_scene::Material_Function& f : s.material_functions) out += common::format("function %s\n", std::string_view(f.name));
    for (const gpu_scene::Scene_Texture& t : s.textures)
        out += common::format("texture %s file %d env %d color %d path %s data %s\n", std::string_view(t.name), int64_t(t.from_file),
                              int64_t(t.keep_float_pixels), int64_t(t.is_color), std::string_view(t.path), _sum(t.data));
    // The lights are hashed whole, as raw bytes, so a difference shows that some light changed but
    // not which one or in what field.
    out += common::format("lights %x infinite %x portals %x\n", _fnv(s.lights.data(), s.lights.size() * sizeof(Light)),
                          _fnv(s.infinite_lights.data(), s.infinite_lights.size() * sizeof(Infinite_Light)),
                          _fnv(s.portals.data(), s.portals.size() * sizeof(Light_Portal)));
    for (const gpu_scene::Camera& c : s.cameras)
        out += common::format("camera %s proj %d xf %x lens %v %v %v focus %v f %v ev %v clip %v %v\n", std::string_view(c.name),
                              int64_t(c.projection), _fnv(c.transform.m, sizeof c.transform.m), c.focal_length,
                              c.horizontal_aperture, c.vertical_aperture, c.focus_distance, c.f_stop, c.exposure,
                              c.near_clip, c.far_clip);
    for (const gpu_scene::Curves& c : s.curves)
        out += common::format("curves %s basis %d p %s r %s seg %s\n", std::string_view(c.name), int64_t(c.basis), _sum(c.points),
                              _sum(c.radii), _sum(c.segment_starts));
    return out;
}

}  // namespace usd
