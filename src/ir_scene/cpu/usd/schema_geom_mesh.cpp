// Extracted meshes: creation, the append of one gprim (the Mesh branch here,
// the procedural shapes in schema_geom_shapes.cpp), and the final pass that
// normalises normals and builds tangents.
//
// A Mesh is read whole while the optional mutex is held, then triangulated
// outside it. Every count and index comes from a file: corner offsets and
// totals are summed in 64 bits and clipped, every point index is checked
// before its face is built, and every primvar element is checked against its
// array; what fails is skipped or read as zeros and counted into one warning
// line per gprim.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "common/assert.h"
#include "common/counted.h"
#include "common/memory.h"
#include "ir_scene/cpu/usd/schema_geom.h"
#include "ir_scene/cpu/usd/usd_internal.h"
#include "ir_scene/cpu/usd/schema_geom_util_internal.h"
#include "ir_scene/cpu/usd/schema_binding.h"
#include "logging/logger.h"
#include "maths/maths.h"

namespace usd {

namespace {

// Marks an empty slot in `point_heads` and the end of a weld chain. _geom_build_mesh skips a gprim
// whose existing vertices plus corners reach this value, so no real vertex or weld entry number
// can equal it.
constexpr uint32_t NO_VERTEX = 0xFFFFFFFFu;
// Triangle indices one gprim may add (4 GiB of indices); beyond it the gprim is
// skipped. Faces listed many times by subsets could otherwise ask for any amount.
constexpr uint64_t MAX_GPRIM_INDICES = uint64_t(1) << 30;
// Faces with up to this many corners use an array on the stack for their vertex numbers; one
// larger face in the gprim moves the whole gprim to a heap buffer sized for its largest face.
constexpr uint32_t FACE_CORNER_BUFFER = 64;

// The face numbers are kept as read: negatives, numbers past the last face and repeats are still
// in the list and are sorted out in _geom_build_mesh. The material is already settled, the gprim's
// own one standing in where the subset has no binding.
struct _Subset_Entry {
    Path_Id path = 0;
    Path_Id material = 0;
    Slice<int32_t> faces;
};

// One group becomes at most one submesh. `faces` points into the shared `face_lists` vector, so
// groups may be made only once that vector has stopped growing. A tile of -1 means the group was
// not split by UDIM.
struct _Face_Group {
    Path_Id material = 0;
    int32_t udim_tile = -1;
    const uint32_t* faces = nullptr;  // null: every face of the gprim
    uint64_t face_count = 0;
};

// The entries of one point form a linked list through `next`, headed by that point's slot in
// `point_heads`. Entry e stands for vertex `vertex_base + e`, so the entry does not store a vertex
// number. `u` and `v` hold the UV after tiny values were snapped to zero.
struct _Corner_Weld_Entry {
    int32_t normal_key[3];
    uint32_t color_key;
    float u, v;
    uint32_t next;
};

struct _Udim_Bucket {
    int32_t tile;
    std::pmr::vector<uint32_t> faces;
};

// One primvar as read: values, optional indices and the interpolation class.
template <typename T>
struct _Primvar {
    const T* values = nullptr;
    uint64_t count = 0;
    const int32_t* indices = nullptr;
    uint64_t index_count = 0;
    Primvar_Interpolation interpolation = Primvar_Interpolation::Unknown;
    // Normals and colours fall back to their first value; UVs to (0, 0).
    bool first_value_fallback = false;
    // Set when every corner reads the value of its own index (one value or more
    // per corner, no indices): the common face-varying case skips the rules.
    const T* per_corner = nullptr;

    // Call after the values, indices and interpolation are set and before the first `at`; a later
    // change to those fields needs another call. `corner_count` is the length of the face index
    // array, which bounds each corner of a valid face. With 24 corners and 24 unindexed
    // face-varying values the shortcut applies; with 23 values the rules in `at` decide.
    void prepare(uint64_t corner_count) {
        per_corner = nullptr;
        if (!indexed() && count >= corner_count &&
            (interpolation == Primvar_Interpolation::Face_Varying || interpolation == Primvar_Interpolation::Unknown))
            per_corner = values;
    }

    bool present() const { return count > 0; }
    bool indexed() const { return index_count > 0; }
    // Per-point (or constant) values that a point can share between its corners.
    bool shareable() const {
        // An absent primvar counts as shareable because it cannot tell two corners apart. Unknown
        // interpolation and indexed per-point values do not, and send the gprim to welding, where
        // corners with equal values can still end up as one vertex.
        return !present() || interpolation == Primvar_Interpolation::Constant ||
               (interpolation == Primvar_Interpolation::Vertex && !indexed());
    }

    // The value at one corner: face `f`, corner `c` (face offset plus corner
    // number), point `p`. Elements outside the arrays read zeros (or the first
    // value) and are counted in `*misses`.
    [[gnu::always_inline]] T at(uint64_t f, uint64_t c, uint64_t p, uint64_t* misses) const {
        if (per_corner) return per_corner[c];  // c is below the index count, which is at most `count`
        uint64_t e = c;
        switch (interpolation) {
            case Primvar_Interpolation::Constant: e = 0; break;
            case Primvar_Interpolation::Uniform: e = f; break;
            case Primvar_Interpolation::Vertex: e = p; break;
            case Primvar_Interpolation::Face_Varying: e = c; break;
            case Primvar_Interpolation::Unknown:
                if (!indexed()) {
                    if (e >= count && p < count) e = p;
                    // A lone normal or colour with no stated interpolation serves the whole gprim
                    // and counts no miss. UVs do not set the flag, so a single UV gets no such
                    // spread.
                    if (first_value_fallback && count == 1) e = 0;
                }
                break;
        }
        // With indices, the element chosen above is a position in the index array, not in the
        // values: a Uniform primvar with indices {0, 0, 1, 1} gives face 3 the value 1. Both steps
        // are range checked, and a failure reads zeros even for normals and colours, since the
        // first-value fallback covers only unindexed data.
        if (indexed()) {
            if (e < index_count) {
                int32_t i = indices[e];
                if (i >= 0 && uint64_t(i) < count) return values[i];
            }
            ++*misses;
            return T{};
        }
        if (e < count) return values[e];
        ++*misses;
        // `values[0]` needs at least one value. Callers hold to this by testing `present()` first,
        // or `color_varies`, which requires two colours.
        return first_value_fallback ? values[0] : T{};
    }
};

// Float to i32 for keys and tiles: NaN gives 0, out-of-range values saturate.
int32_t _clamp_to_i32(double x) {
    if (!(x == x)) return 0;
    // The range is tested before the cast because converting an out-of-range double to an integer
    // is undefined in C++. The bounds are exact as doubles, so the cast below sees only values
    // that fit.
    if (x <= double(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    if (x >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return int32_t(x);
}

// Rounds a normal component to a step of 1/10000, halves away from zero, so that nearly equal
// normals compare equal as integers: 0.70711 and 0.70714 both give 7071. The 1e9 limit keeps the
// quick cast inside the i32 range, and NaN fails that test and takes the clamped road.
int32_t _normal_key(float n) {
    const float x = n * 10000.0f;
    // Unit normals take the short road; anything else (huge, infinite, NaN) is clamped.
    if (std::fabs(x) < 1e9f) return int32_t(x < 0 ? x - 0.5f : x + 0.5f);
    double d = double(n) * 10000.0;
    return _clamp_to_i32(d < 0 ? d - 0.5 : d + 0.5);
}

// Maps a channel to 0..255 by truncation, so 0.5 gives 127 and anything from 1.0 up gives 255. The
// result fits in eight bits, which lets welded_vertex pack three channels into one key without
// overlap. Colours within one step can weld, and the first one met is kept.
uint32_t _color_channel_key(float c) {
    double x = double(c) * 255.0;
    if (!(x > 0)) return 0;  // NaN and negatives
    return x >= 255.0 ? 255u : uint32_t(x);
}

std::array<float, 3> _vec3(const Vec3f& v) { return {v.v[0], v.v[1], v.v[2]}; }

// Everything the Mesh branch reads from the stage.
struct _Mesh_Input {
    Slice<Vec3f> points;
    Slice<int32_t> counts;
    Slice<int32_t> indices;
    _Primvar<Vec3f> normals;
    _Primvar<Vec2f> uvs;
    // Filled by usd_append_mesh_prim_to_extracted before _read_mesh_input runs; the latter fills
    // the other members.
    _Primvar<Vec3f> colors;
    std::pmr::vector<_Subset_Entry> subsets;
};

// Problems met in one gprim, reported in one warning line.
struct _Mesh_Faults {
    uint64_t invalid_faces = 0;       // fewer than three corners, or corners beyond the index array
    uint64_t bad_point_faces = 0;     // a corner names a point outside "points"
    uint64_t subset_misses = 0;       // subset face indices outside the face range
    // Counts reads, not distinct elements: the UDIM tile pass and the vertex pass both add to it,
    // and welding reads a varying colour once for the key and once more for a new vertex.
    uint64_t primvar_misses = 0;      // primvar elements or indices outside their arrays
};

// What a mesh lost to faces and indices that do not fit, naming only what
// happened ("skipped 1 face with bad corner counts; read 3 primvar elements
// outside their arrays as defaults").
std::string _mesh_faults_text(const _Mesh_Faults& f, uint64_t points) {
    // Skipped faces share one clause joined by "and"; the remaining problems follow after
    // semicolons. Two faces with bad counts and one with a bad point in an 8-point mesh give
    // "skipped 2 faces with bad corner counts and 1 face with point indices outside its 8 points".
    std::string skipped;
    if (f.invalid_faces) skipped = common::counted(f.invalid_faces, "face", "faces") + " with bad corner counts";
    if (f.bad_point_faces)
        skipped += (skipped.empty() ? "" : " and ") + common::counted(f.bad_point_faces, "face", "faces") +
                   " with point indices outside its " + common::counted(points, "point", "points");
    std::vector<std::string> parts;
    if (!skipped.empty()) parts.push_back("skipped " + skipped);
    if (f.subset_misses)
        parts.push_back("ignored " + common::counted(f.subset_misses, "subset face index", "subset face indices") +
                        " out of range");
    if (f.primvar_misses)
        parts.push_back("read " + common::counted(f.primvar_misses, "primvar element", "primvar elements") +
                        " outside " + (f.primvar_misses == 1 ? "its array" : "their arrays") + " as " +
                        (f.primvar_misses == 1 ? "a default" : "defaults"));
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
    return text;
}

// The Mesh branch after everything was read: face groups, triangulation,
// vertex sharing or welding, and the gprim's share of the colour attribute.
struct _Mesh_Builder {
    Usd_Extracted_Mesh* mesh;
    const _Mesh_Input* in;
    const Matrix4f* transform;
    std::pmr::memory_resource* temp;
    _Mesh_Faults faults;

    // This flag and the next start true and are cleared by _geom_build_mesh as it looks at the
    // transform. They are separate because a pure translation moves positions but leaves normals
    // alone.
    bool identity_linear = true;
    bool copy_positions = true;
    bool flip = false;
    Matrix3f normal_matrix = MATRIX3F_IDENTITY;
    bool color_varies = false;
    bool shared = true;
    uint64_t vertex_base = 0;
    uint64_t vertex_bound = 0;  // existing vertices plus corners

    uint32_t* point_heads = nullptr;  // shared: vertex per point; welded: first weld entry per point
    _Corner_Weld_Entry* weld = nullptr;  // at most one entry per corner
    // Grows by one for each welded vertex made, in step with `vertex_count`. That lockstep is what
    // lets an entry number double as a vertex offset.
    uint32_t weld_count = 0;
    std::pmr::vector<std::array<float, 4>>* colors = nullptr;  // varying colours of this gprim's vertices

    uint64_t vertex_count = 0;  // vertices made so far, the mesh's earlier ones included

    // The vertex arrays are sized ahead of the vertices made and trimmed at the
    // end, so that a vertex is three plain stores. They double when full, never
    // beyond `vertex_bound`.
    void grow_vertices() {
        // Runs only when the arrays are full. The `+ 1` covers arrays that are still empty, where
        // doubling gives nothing. With 256 slots and a bound of 300 the request for 512 is cut to
        // 300, which is enough because a corner makes at most one vertex.
        size_t want = std::max<size_t>(mesh->positions.size() * 2, size_t(vertex_count) + 1);
        want = std::min<size_t>(want, size_t(vertex_bound));
        mesh->positions.resize(want);
        mesh->normals.resize(want);
        mesh->uvs.resize(want);
    }

    [[gnu::always_inline]] uint32_t make_vertex(uint64_t f, uint64_t c, uint32_t p, const Vec3f* normal, const Vec2f& uv) {
        // Growing comes first because a resize can move the arrays, which would leave the
        // references taken below dangling.
        if (vertex_count == mesh->positions.size()) grow_vertices();
        const uint64_t v = vertex_count++;
        const Vec3f& pt = in->points[p];
        std::array<float, 3>& position = mesh->positions[v];
        if (copy_positions) {
            position[0] = pt.v[0];
            position[1] = pt.v[1];
            position[2] = pt.v[2];
        } else {
            position = _geom_transform_point(*transform, pt.v[0], pt.v[1], pt.v[2]);
        }
        std::array<float, 3>& n = mesh->normals[v];
        // Without authored normals the vertex starts at zero, because
        // _geom_accumulate_smooth_normals later adds triangle normals onto whatever is stored
        // here.
        if (!normal)
            n = {0.0f, 0.0f, 0.0f};
        else if (identity_linear)
            n = _geom_normalize_or_up(_vec3(*normal));
        else
            n = _geom_normalize_or_up(_geom_apply_normal_matrix(normal_matrix, normal->v[0], normal->v[1], normal->v[2]));
        mesh->uvs[v][0] = uv.v[0];
        mesh->uvs[v][1] = uv.v[1];
        if (color_varies) {
            // Colours are pushed in vertex order, so entry i belongs to the i-th vertex this gprim
            // made. _geom_finish_gprim_colors copies exactly that many entries and relies on this.
            Vec3f col = in->colors.at(f, c, p, &faults.primvar_misses);
            colors->push_back({col.v[0], col.v[1], col.v[2], 1.0f});
        }
        return uint32_t(v);
    }

    // The first corner to reach a point makes its vertex, and later corners reuse it without
    // reading their primvars. That is right only when `shareable` held for each primvar. A cube
    // with 8 points and 24 corners gives 8 vertices.
    uint32_t shared_vertex(uint64_t f, uint64_t c, uint32_t p) {
        uint32_t v = point_heads[p];
        if (v != NO_VERTEX) return v;
        Vec3f n{};
        if (in->normals.present()) n = in->normals.at(f, c, p, &faults.primvar_misses);
        Vec2f uv{};
        if (in->uvs.present()) uv = in->uvs.at(f, c, p, &faults.primvar_misses);
        v = make_vertex(f, c, p, in->normals.present() ? &n : nullptr, uv);
        point_heads[p] = v;
        return v;
    }

    // Reads the corner's own values, turns them into a key and looks for an equal key among the
    // corners already seen at the same point; different points are not merged even when they
    // coincide. A cube with one normal per face has three normals at each point, so it gives 24
    // vertices from 8 points.
    uint32_t welded_vertex(uint64_t f, uint64_t c, uint32_t p) {
        Vec3f n{};
        if (in->normals.present()) n = in->normals.at(f, c, p, &faults.primvar_misses);
        uint32_t color_key = 0;
        if (color_varies) {
            Vec3f col = in->colors.at(f, c, p, &faults.primvar_misses);
            color_key = _color_channel_key(col.v[0]) << 16 | _color_channel_key(col.v[1]) << 8 |
                        _color_channel_key(col.v[2]);
        }
        Vec2f uv{};
        if (in->uvs.present()) uv = in->uvs.at(f, c, p, &faults.primvar_misses);
        // Values within 1e-7 of zero are compared as zero so that rounding noise around the UV
        // origin does not split a vertex. Only the key is snapped; the vertex keeps the UV as
        // read.
        const float u = std::fabs(uv.v[0]) <= 1e-7f ? 0.0f : uv.v[0];
        const float w = std::fabs(uv.v[1]) <= 1e-7f ? 0.0f : uv.v[1];
        const int32_t k0 = _normal_key(n.v[0]), k1 = _normal_key(n.v[1]), k2 = _normal_key(n.v[2]);
        // A NaN coordinate equals nothing, so such a corner finds no match and gets its own
        // vertex. The weld array still has room, since it holds one entry per corner.
        for (uint32_t e = point_heads[p]; e != NO_VERTEX; e = weld[e].next) {
            const _Corner_Weld_Entry& x = weld[e];
            if (x.normal_key[0] == k0 && x.normal_key[1] == k1 && x.normal_key[2] == k2 && x.color_key == color_key &&
                x.u == u && x.v == w)
                return uint32_t(vertex_base + e);
        }
        uint32_t v = make_vertex(f, c, p, in->normals.present() ? &n : nullptr, uv);
        // The new entry goes to the front of the point's chain, with the old head as its `next`.
        // It has to follow directly on make_vertex: a vertex made without an entry would shift
        // each later match to the wrong vertex.
        weld[weld_count] = {{k0, k1, k2}, color_key, u, w, point_heads[p]};
        point_heads[p] = weld_count++;
        return v;
    }

    // Triangulates one valid face at corner offset `o` with `count` corners.
    // Returns the indices written (0 when a corner names a bad point).
    template <bool kShared>
    uint64_t emit_face(uint64_t f, uint64_t o, uint32_t count, uint32_t* corner_vertices, uint32_t* out) {
        const uint64_t point_count = in->points.count;
        // All corners are checked before the first vertex is made, so that a rejected face leaves
        // no unused vertices or weld entries behind.
        for (uint32_t k = 0; k < count; ++k) {
            int32_t p = in->indices[o + k];
            if (p < 0 || uint64_t(p) >= point_count) {
                ++faults.bad_point_faces;
                return 0;
            }
        }
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t p = uint32_t(in->indices[o + k]);
            corner_vertices[k] = kShared ? shared_vertex(f, o + k, p) : welded_vertex(f, o + k, p);
        }
        uint32_t* w = out;
        // The triangles form a fan around the first corner: corners a b c d give (a, b, c) and (a,
        // c, d), or (a, c, b) and (a, d, c) when flipped. A face writes 3 * (count - 2) indices,
        // exactly what count_face set aside for it.
        const uint32_t v0 = corner_vertices[0];
        for (uint32_t i = 1; i + 1 < count; ++i) {
            w[0] = v0;
            w[1] = flip ? corner_vertices[i + 1] : corner_vertices[i];
            w[2] = flip ? corner_vertices[i] : corner_vertices[i + 1];
            w += 3;
        }
        return uint64_t(w - out);
    }
};

// Corner offset of every face (the sum of the positive counts before it,
// clipped just past the index array so that no sum can wrap).
std::pmr::vector<uint64_t> _face_offsets(const _Mesh_Input& in, std::pmr::memory_resource* temp) {
    std::pmr::vector<uint64_t> offsets(in.counts.count, temp);
    // One past the array length is enough to mark an overrun, as _face_valid then fails for any
    // further face. For counts {4, -1, 3} over 7 indices the limit is 8 and the offsets are 0, 4,
    // 4: the negative count takes up no corners.
    const uint64_t limit = in.indices.count + 1;
    uint64_t o = 0;
    for (uint64_t f = 0; f < in.counts.count; ++f) {
        offsets[f] = o;
        int32_t c = in.counts[f];
        if (c > 0) o = std::min<uint64_t>(o + uint64_t(c), limit);
    }
    return offsets;
}

// The count is tested first, so a negative one is rejected before it is turned into a huge
// unsigned number. Passing faces have at least one triangle and all their corners inside the index
// array.
bool _face_valid(const _Mesh_Input& in, uint64_t offset, int32_t c) {
    return c > 2 && offset + uint64_t(c) <= in.indices.count;
}

// Reads the GeomSubset children of a Mesh that split its faces by material.
void _geom_collect_face_subsets(Usd_Stage* stage, const Usd_Prim_Record* record, Path_Id gprim_material,
                                std::pmr::memory_resource* temp, common::Src_Loc loc,
                                std::pmr::vector<_Subset_Entry>* out) {
    // Children are taken in the record's order, which becomes the order of their submeshes.
    // Inactive and abstract prims and other types are passed over.
    for (Token_Id child : record->children) {
        auto [path, ok] = sdf_path_append_child(stage->path_table, stage->token_pool, record->path, child);
        if (!ok) continue;
        auto [subset, found] = usd_stage_get_prim_by_id(stage, path);
        if (!found || !subset->active || subset->abstract) continue;
        if (token_to_string(stage->token_pool, subset->type_name) != "GeomSubset") continue;
        auto [element_type, has_element_type] = _geom_resolve_token_string(stage, path, "elementType", loc);
        // A subset that does not state its element type is taken to list faces; only a stated type
        // other than "face" rules it out.
        if (has_element_type && element_type != "face") continue;
        Slice<int32_t> faces = _geom_resolve_i32_array(stage, path, "indices", temp, loc);
        if (faces.empty()) continue;
        // A subset with no binding still forms its own entry under the gprim's material, so its
        // faces get a submesh of their own and are kept out of the UDIM split.
        auto [bound, has_binding] = usd_resolve_material_binding(stage, path, loc);
        out->push_back({path, has_binding ? bound : gprim_material, faces});
    }
}

template <typename T>
void _read_primvar_meta(Usd_Stage* stage, Path_Id prim, std::string_view name, bool indexed_name, double time,
                        std::pmr::memory_resource* temp, common::Src_Loc loc, _Primvar<T>* pv) {
    pv->interpolation = primvar_interpolation_from_text(_geom_resolve_property_interpolation(stage, prim, name, loc));
    // Plain `normals` stops here and stays unindexed. For the other names an absent or empty index
    // array leaves `index_count` at zero, and the values are then read directly.
    if (!indexed_name) return;
    std::pmr::string indices_name(name, temp);
    indices_name += ":indices";
    Slice<int32_t> idx = _geom_resolve_i32_array(stage, prim, indices_name, temp, loc, time);
    pv->indices = idx.data;
    pv->index_count = idx.count;
}

// Everything the Mesh branch needs from the stage (steps run under the mutex).
// False when points, face counts or face indices are missing.
bool _read_mesh_input(Usd_Stage* stage, const Usd_Prim_Record* record, Path_Id gprim_material, double time,
                      std::pmr::memory_resource* temp, common::Src_Loc loc, _Mesh_Input* in) {
    const Path_Id prim = record->path;
    in->points = _geom_resolve_vec3f_array(stage, prim, "points", temp, loc, time);
    in->counts = _geom_resolve_i32_array(stage, prim, "faceVertexCounts", temp, loc, time);
    in->indices = _geom_resolve_i32_array(stage, prim, "faceVertexIndices", temp, loc, time);
    // A mesh that cannot be built vanishes from the scene: say which and why.
    if (in->points.empty()) {
        logging::warn(logging::Category::USD, "Mesh %s is skipped: its points cannot be used (%s)",
                      sdf_path_to_string(stage->path_table, stage->token_pool, prim),
                      _geom_vec3f_array_problem(stage, prim, "points", time, temp));
        return false;
    }
    if (in->counts.empty() || in->indices.empty()) {
        logging::warn(logging::Category::USD, "Mesh %s is skipped: it has no %s",
                      sdf_path_to_string(stage->path_table, stage->token_pool, prim),
                      in->counts.empty() ? "faceVertexCounts" : "faceVertexIndices");
        return false;
    }

    // `primvars:normals` wins over plain `normals`, which is looked at only when the primvar gives
    // no values. If neither does, `normals` stays absent and smooth normals are built after
    // triangulation.
    Slice<Vec3f> normals = _geom_resolve_vec3f_array(stage, prim, "primvars:normals", temp, loc, time);
    if (!normals.empty()) {
        in->normals.values = normals.data;
        in->normals.count = normals.count;
        _read_primvar_meta(stage, prim, "primvars:normals", true, time, temp, loc, &in->normals);
    } else {
        normals = _geom_resolve_vec3f_array(stage, prim, "normals", temp, loc, time);
        if (!normals.empty()) {
            in->normals.values = normals.data;
            in->normals.count = normals.count;
            _read_primvar_meta(stage, prim, "normals", false, time, temp, loc, &in->normals);
        }
    }
    in->normals.first_value_fallback = true;

    // Tried in this order, and the first name with values wins. A mesh with both `primvars:st` and
    // `primvars:map1` uses `primvars:st`.
    static constexpr std::string_view UV_NAMES[] = {"primvars:st",   "primvars:st0",  "primvars:uv", "primvars:UVMap",
                                                    "primvars:map1", "primvars:st_0", "st"};
    std::string_view uv_name;
    Slice<Vec2f> uvs;
    for (std::string_view name : UV_NAMES) {
        uvs = _geom_resolve_vec2f_array(stage, prim, name, temp, loc, time);
        if (!uvs.empty()) {
            uv_name = name;
            break;
        }
    }
    // With none of the usual names, the first primvar in property order that resolves to a
    // two-float array is taken as the UVs. Index arrays are left out by their suffix.
    if (uvs.empty()) {
        for (Token_Id property : record->property_names) {
            std::string_view name = token_to_string(stage->token_pool, property);
            if (name.size() < 9 || !name.starts_with("primvars:") || name.ends_with(":indices")) continue;
            uvs = _geom_resolve_vec2f_array(stage, prim, name, temp, loc, time);
            if (!uvs.empty()) {
                uv_name = name;
                break;
            }
        }
    }
    if (!uvs.empty()) {
        in->uvs.values = uvs.data;
        in->uvs.count = uvs.count;
        _read_primvar_meta(stage, prim, uv_name, true, time, temp, loc, &in->uvs);
    }

    _geom_collect_face_subsets(stage, record, gprim_material, temp, loc, &in->subsets);
    return true;
}

// UDIM tile of a face from the mean of its corner UVs.
int32_t _face_udim_tile(const _Mesh_Input& in, uint64_t f, uint64_t o, int32_t count, uint64_t* misses) {
    double su = 0, sv = 0;
    for (int32_t k = 0; k < count; ++k) {
        // This pass runs before emit_face has checked the point indices, so a negative one is
        // mapped to the largest u64. It then fails each bounds test in `at` instead of picking an
        // element.
        int32_t p = in.indices[o + k];
        uint64_t point = p < 0 ? std::numeric_limits<uint64_t>::max() : uint64_t(p);
        Vec2f uv = in.uvs.present() ? in.uvs.at(f, o + uint64_t(k), point, misses) : Vec2f{};
        su += uv.v[0];
        sv += uv.v[1];
    }
    // The small offset puts a mean that lies exactly on a tile edge into the lower tile: a mean u
    // of 1.0 becomes 0.99999 and stays in column 0. `count` is at least 3 here, because only valid
    // faces are passed in.
    double mu = su / count - 1e-5, mv = sv / count - 1e-5;
    // UDIM rows have ten columns, so u is held to 0..9; negative and NaN means end up in column 0.
    int32_t u = std::clamp(_clamp_to_i32(std::floor(mu)), 0, 9);
    // The tile row is clipped so that 1001 + u + 10 v stays an i32.
    int32_t v = std::clamp(_clamp_to_i32(std::floor(mv)), 0, (std::numeric_limits<int32_t>::max() - 1010) / 10);
    // A face with mean UV (1.5, 0.5) gives 1002, and (1.5, 1.5) gives 1012. At the largest allowed
    // row, 214748263, and column 9 the result is 2147483640, just inside the i32 range.
    return 1001 + u + 10 * v;
}

// The tolerance is absolute, which suits matrix entries compared with 0 and 1. NaN compares as not
// near, so a matrix with a NaN in its linear part does not pass for the identity.
bool _near(float a, float b) { return std::fabs(a - b) <= 1e-6f; }

}  // namespace

// ---------------------------------------------------------------------------
// Shared helpers.

double _geom_normal_matrix(const Matrix4f& t, Matrix3f* out) {
    // a(r, c) of the linear part, column-major storage.
    auto a = [&](int r, int c) { return double(t.m[c][r]); };
    double cof[3][3];
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Taking the next two rows and columns cyclically gives each cofactor its sign without
            // a separate (-1)^(r+c). For r = 0, c = 1 it yields a(1,2) a(2,0) - a(1,0) a(2,2).
            int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            cof[r][c] = a(r1, c1) * a(r2, c2) - a(r1, c2) * a(r2, c1);
        }
    double det = a(0, 0) * cof[0][0] + a(0, 1) * cof[0][1] + a(0, 2) * cof[0][2];
    // The negated comparison also catches NaN. A matrix that is flat or nearly so has no usable
    // inverse and leaves normals unrotated, but the determinant is still returned as computed, so
    // its sign remains available to the caller.
    if (!(std::fabs(det) > 1e-12) || !std::isfinite(det)) {
        *out = MATRIX3F_IDENTITY;
        return det;
    }
    // (A^-1)^T = cofactors / det.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out->m[c][r] = float(cof[r][c] / det);
    // For a scale of (2, 1, 1) the determinant is 2 and the output is diag(0.5, 1, 1): normals
    // lean away from the stretched axis. The results are not unit length, so users normalise after
    // applying the matrix.
    return det;
}

void _geom_finish_gprim_colors(Usd_Extracted_Mesh* mesh, uint64_t first_vertex, const std::array<float, 4>* varying,
                               bool has_color, const std::array<float, 3>& color, std::pmr::memory_resource* allocator) {
    // Call once per gprim after its vertices are in place, so that the array length minus
    // `first_vertex` is the number it added. `varying`, when given, must hold that many colours.
    const uint64_t vertex_count = mesh->positions.size();
    const std::array<float, 4> uniform =
        has_color ? std::array<float, 4>{color[0], color[1], color[2], 1.0f} : std::array<float, 4>{1, 1, 1, 1};
    auto append_new = [&](std::pmr::vector<std::array<float, 4>>& out) {
        if (varying)
            out.insert(out.end(), varying, varying + (vertex_count - first_vertex));
        else
            out.resize(vertex_count, uniform);
    };
    // Once the mesh has a colour attribute, each further gprim must extend it, even an uncoloured
    // one, which adds white. Otherwise the attribute would fall short of the positions.
    if (!mesh->color_attributes.empty()) {
        append_new(mesh->color_attributes.front().colors);
        return;
    }
    if (vertex_count == first_vertex) return;
    const _Color_Run& before = mesh->_vertex_color;
    // As long as all vertices share one colour state, only the run is kept and no attribute is
    // made. Two red gprims stay a run; 100 red vertices followed by 50 blue ones differ and need
    // the attribute. A coloured and an uncoloured gprim also differ, even if the colour is white.
    const bool differs = first_vertex > 0 && (before.has_color != has_color || (has_color && before.color != uniform));
    if (!varying && !differs) {
        mesh->_vertex_color = {uniform, has_color};
        return;
    }
    gpu_scene::ColorAttribute attribute{std::pmr::string("displayColor", allocator),
                                        std::pmr::vector<std::array<float, 4>>(allocator)};
    attribute.colors.reserve(vertex_count);
    // The vertices of earlier gprims get the run's colour first, then this gprim's colours follow,
    // so the new attribute covers the mesh from vertex 0.
    attribute.colors.resize(first_vertex, before.color);
    append_new(attribute.colors);
    mesh->color_attributes.push_back(std::move(attribute));
}

// ---------------------------------------------------------------------------
// Record lifecycle.

void usd_extracted_mesh_init(Usd_Extracted_Mesh* mesh, std::string_view name, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(mesh != nullptr, "Usd_Extracted_Mesh pointer is nil");
    // The record must already be a constructed object. It is destroyed and rebuilt in place rather
    // than assigned, because polymorphic allocators do not propagate on assignment and the old
    // members would keep their former memory resource.
    std::destroy_at(mesh);
    Usd_Extracted_Mesh* m = std::construct_at(
        mesh, Usd_Extracted_Mesh{
                  .name = std::pmr::string(name, allocator),
                  .positions = std::pmr::vector<std::array<float, 3>>(allocator),
                  .normals = std::pmr::vector<std::array<float, 3>>(allocator),
                  .uvs = std::pmr::vector<std::array<float, 2>>(allocator),
                  .indices = std::pmr::vector<uint32_t>(allocator),
                  .tangents = std::pmr::vector<std::array<float, 4>>(allocator),
                  .submeshes = std::pmr::vector<gpu_scene::SubMesh>(allocator),
                  .color_attributes = std::pmr::vector<gpu_scene::ColorAttribute>(allocator),
                  .submesh_materials = std::pmr::vector<Path_Id>(allocator),
                  .submesh_udim_tiles = std::pmr::vector<int32_t>(allocator),
              });
    m->positions.reserve(64);
    m->normals.reserve(64);
    m->uvs.reserve(64);
    m->indices.reserve(128);
    m->tangents.reserve(64);
    m->submeshes.reserve(4);
    m->color_attributes.reserve(1);
    m->submesh_materials.reserve(4);
    m->submesh_udim_tiles.reserve(4);
}

void usd_extracted_mesh_destroy(Usd_Extracted_Mesh* mesh, std::pmr::memory_resource*) {
    LMK_ASSERT(mesh != nullptr, "Usd_Extracted_Mesh pointer is nil");
    // Rebuilding an empty record after the destruction leaves a live object, so it can be
    // destroyed again or passed back to init. The allocator argument is not needed, as the
    // containers carry their own.
    std::destroy_at(mesh);
    std::construct_at(mesh);
}

// ---------------------------------------------------------------------------
// Append.

static void _push_submesh(Usd_Extracted_Mesh* mesh, uint64_t start, uint64_t count, Path_Id material, int32_t tile) {
    gpu_scene::SubMesh s;
    // The narrowing loses nothing because _geom_build_mesh limits the mesh's index total to the
    // u32 range before it emits. The submesh, material and tile arrays are parallel and must be
    // pushed together.
    s.indices_start = uint32_t(start);
    s.indices_count = uint32_t(count);
    s.material_index = 0;
    s.source_material = 0;
    s.source_flag = true;
    s.source_a = 0.0f;
    s.source_b = 0.5f;
    mesh->submeshes.push_back(s);
    mesh->submesh_materials.push_back(material);
    mesh->submesh_udim_tiles.push_back(tile);
}

// The Mesh branch after reading. False when the gprim has no face to emit (or
// too many); otherwise its faces were emitted, its varying display colours (one
// per new vertex) left in `colors`.
static bool _geom_build_mesh(Usd_Extracted_Mesh* mesh, _Mesh_Input& in, const Matrix4f& transform,
                             bool left_handed, Path_Id material, bool udim_split, std::pmr::memory_resource* temp,
                             Usd_Stage* stage, Path_Id prim, _Mesh_Faults* faults,
                             std::pmr::vector<std::array<float, 4>>* colors) {
    const uint64_t face_count = in.counts.count;
    const Primvar_Interpolation color_interp = in.colors.interpolation;
    _Mesh_Builder b{mesh, &in, &transform, temp, {}};
    // This must come before the first read through `at`, which already happens in the UDIM pass
    // below. The whole index array's length is passed, since corner numbers are offsets into that
    // array.
    in.normals.prepare(in.indices.count);
    in.uvs.prepare(in.indices.count);
    in.colors.prepare(in.indices.count);
    // A single or constant colour is not stored per vertex here but handled as the gprim's uniform
    // colour. The caller repeats this test to decide whether `colors` was filled, so the two must
    // stay the same.
    b.color_varies = in.colors.count >= 2 && color_interp != Primvar_Interpolation::Constant;

    // Face groups: subsets first, then the faces they leave.
    std::pmr::vector<_Face_Group> groups(temp);
    std::pmr::vector<uint64_t> offsets(temp);
    std::pmr::vector<uint32_t> face_lists(temp);  // storage of every group's faces
    std::pmr::vector<_Udim_Bucket> buckets(temp);
    const bool split_udim = udim_split && in.uvs.present();
    uint64_t total_indices = 0, total_corners = 0;
    uint32_t max_corners = 0;
    // Only for faces that passed _face_valid, since `c - 2` would wrap for smaller counts. A quad
    // adds 6 indices and 4 corners. A face listed twice is counted twice because it is emitted
    // twice, and the buffers sized from these totals depend on that.
    auto count_face = [&](int32_t c) {
        total_indices += 3 * uint64_t(c - 2);
        total_corners += uint64_t(c);
        max_corners = std::max(max_corners, uint32_t(c));
    };
    // The common case needs no face lists: one group stands for all faces, and offsets are summed
    // on the fly here and again while emitting. Both loops and _face_offsets must advance in the
    // same way or faces would read the wrong corners.
    if (in.subsets.empty() && !split_udim) {
        uint64_t o = 0;
        const uint64_t limit = in.indices.count + 1;
        for (uint64_t f = 0; f < face_count; ++f) {
            int32_t c = in.counts[f];
            if (_face_valid(in, o, c))
                count_face(c);
            else
                ++faults->invalid_faces;
            if (c > 0) o = std::min<uint64_t>(o + uint64_t(c), limit);
        }
        if (total_indices > 0) groups.push_back({material, -1, nullptr, 0});
    } else {
        offsets = _face_offsets(in, temp);
        std::pmr::vector<uint8_t> assigned(face_count, 0, temp);
        // Group face lists are kept as (start, count) into face_lists until it stops growing.
        struct Pending {
            Path_Id material;
            int32_t tile;
            uint64_t start, count;
        };
        std::pmr::vector<Pending> pending(temp);
        for (const _Subset_Entry& s : in.subsets) {
            uint64_t start = face_lists.size();
            for (int32_t i : s.faces) {
                if (i < 0 || uint64_t(i) >= face_count) {
                    ++faults->subset_misses;
                    continue;
                }
                // The mark only keeps the face out of the remainder below. A face named by two
                // subsets, or twice by one, is still listed each time.
                assigned[i] = 1;
                if (_face_valid(in, offsets[i], in.counts[i])) {
                    face_lists.push_back(uint32_t(i));
                    count_face(in.counts[i]);
                }
            }
            if (face_lists.size() > start) pending.push_back({s.material, -1, start, face_lists.size() - start});
        }
        // Invalid faces are counted in a pass of their own, so that each counts once however many
        // subsets name it.
        for (uint64_t f = 0; f < face_count; ++f)
            if (!_face_valid(in, offsets[f], in.counts[f])) ++faults->invalid_faces;
        if (!split_udim) {
            uint64_t start = face_lists.size();
            for (uint64_t f = 0; f < face_count; ++f) {
                if (assigned[f] || !_face_valid(in, offsets[f], in.counts[f])) continue;
                face_lists.push_back(uint32_t(f));
                count_face(in.counts[f]);
            }
            if (face_lists.size() > start) pending.push_back({material, -1, start, face_lists.size() - start});
        } else {
            buckets.reserve(8);
            for (uint64_t f = 0; f < face_count; ++f) {
                if (assigned[f] || !_face_valid(in, offsets[f], in.counts[f])) continue;
                int32_t tile = _face_udim_tile(in, f, offsets[f], in.counts[f], &faults->primvar_misses);
                // Buckets are created in the order their tiles are first met, which sets the
                // submesh order. The search is linear over the tiles found so far.
                auto it = std::find_if(buckets.begin(), buckets.end(), [&](const _Udim_Bucket& x) { return x.tile == tile; });
                if (it == buckets.end()) {
                    buckets.push_back({tile, std::pmr::vector<uint32_t>(temp)});
                    buckets.back().faces.reserve(64);
                    it = buckets.end() - 1;
                }
                it->faces.push_back(uint32_t(f));
                count_face(in.counts[f]);
            }
            for (const _Udim_Bucket& bucket : buckets) {
                uint64_t start = face_lists.size();
                face_lists.insert(face_lists.end(), bucket.faces.begin(), bucket.faces.end());
                pending.push_back({material, bucket.tile, start, bucket.faces.size()});
            }
        }
        for (const Pending& p : pending) groups.push_back({p.material, p.tile, face_lists.data() + p.start, p.count});
    }
    if (groups.empty() || total_indices == 0) return false;

    const uint64_t vertex_base = mesh->positions.size();
    const uint64_t index_base = mesh->indices.size();
    // Tested before anything in the mesh is resized, so a refused gprim leaves its arrays as they
    // were. The vertex test assumes the worst case of one vertex per corner, which also keeps
    // vertex numbers within u32.
    if (total_indices > MAX_GPRIM_INDICES || index_base + total_indices > std::numeric_limits<uint32_t>::max() ||
        vertex_base + total_corners >= NO_VERTEX) {
        logging::warn(logging::Category::USD, "Mesh %s: %llu triangle indices over %llu corners are too many; skipped",
                      sdf_path_to_string(stage->path_table, stage->token_pool, prim), (unsigned long long)total_indices, (unsigned long long)total_corners);
        return false;
    }

    // Transform: the identity's linear part keeps normals as read.
    const Matrix4f& t = transform;
    for (int c = 0; c < 3; ++c)
        for (int r = 0; r < 3; ++r)
            if (!_near(t.m[c][r], c == r ? 1.0f : 0.0f)) b.identity_linear = false;
    bool mirrored = false;
    if (b.identity_linear) {
        // With an identity linear part only the translation column remains to be checked; if it is
        // zero too, points are copied bit for bit.
        b.copy_positions = _near(t.m[3][0], 0) && _near(t.m[3][1], 0) && _near(t.m[3][2], 0);
    } else {
        double det = _geom_normal_matrix(t, &b.normal_matrix);
        // A negative determinant means the transform mirrors space, which turns the winding of
        // each triangle around.
        mirrored = det < 0;
        b.copy_positions = false;
    }
    // Left-handed orientation and mirroring each reverse the winding, so together they cancel: a
    // left-handed mesh under a mirror keeps its corner order.
    b.flip = left_handed != mirrored;

    // Sharing needs each primvar to give one value per point. A single indexed or face-varying one
    // sends the whole gprim to welding. Colours that do not vary are ignored here because they are
    // not read per vertex.
    b.shared = in.normals.shareable() && in.uvs.shareable() &&
               (!b.color_varies || (color_interp == Primvar_Interpolation::Vertex && !in.colors.indexed()));
    b.vertex_base = vertex_base;
    b.vertex_bound = vertex_base + total_corners;
    const uint64_t point_count = in.points.count;
    std::pmr::vector<uint32_t> heads(point_count, NO_VERTEX, temp);
    b.point_heads = heads.data();
    // Raw storage with one slot per corner, the most that welding can use. An entry is written in
    // full before any chain links to it, so the memory needs no clearing. Nothing is freed here;
    // the memory goes with the scratch allocator.
    if (!b.shared)
        b.weld = static_cast<_Corner_Weld_Entry*>(
            temp->allocate(sizeof(_Corner_Weld_Entry) * total_corners, alignof(_Corner_Weld_Entry)));
    b.colors = colors;
    // For sharing this is a true upper limit, so the arrays do not grow. For welding it is a guess
    // of two vertices per point: 1000 points and 6000 corners start at 2000, and grow_vertices
    // adds more when that runs out.
    const uint64_t expected = b.shared ? std::min(total_corners, point_count)
                                       : std::min<uint64_t>(total_corners, std::max<uint64_t>(2 * point_count, 256));
    b.vertex_count = vertex_base;
    mesh->positions.resize(vertex_base + expected);
    mesh->normals.resize(vertex_base + expected);
    mesh->uvs.resize(vertex_base + expected);
    if (b.color_varies) colors->reserve(expected);

    // Sized for all triangles up front because emit_face writes through a raw pointer. Faces
    // dropped for bad points leave the tail unused, and it is cut off after emission.
    mesh->indices.resize(index_base + total_indices);
    uint32_t corner_stack[FACE_CORNER_BUFFER];
    std::pmr::vector<uint32_t> corner_heap(temp);
    uint32_t* corner_vertices = corner_stack;
    if (max_corners > FACE_CORNER_BUFFER) {
        corner_heap.resize(max_corners);
        corner_vertices = corner_heap.data();
    }

    uint64_t written = index_base;
    auto emit_groups = [&]<bool kShared>() {
        for (const _Face_Group& g : groups) {
            const uint64_t group_start = written;
            if (!g.faces) {
                uint64_t o = 0;
                const uint64_t limit = in.indices.count + 1;
                for (uint64_t f = 0; f < face_count; ++f) {
                    int32_t c = in.counts[f];
                    if (_face_valid(in, o, c))
                        written += b.template emit_face<kShared>(f, o, uint32_t(c), corner_vertices,
                                                                 mesh->indices.data() + written);
                    // Invalid faces still move the offset by their positive count, so the faces
                    // after them keep their proper corners.
                    if (c > 0) o = std::min<uint64_t>(o + uint64_t(c), limit);
                }
            } else {
                for (uint64_t i = 0; i < g.face_count; ++i) {
                    uint32_t f = g.faces[i];
                    written += b.template emit_face<kShared>(f, offsets[f], uint32_t(in.counts[f]), corner_vertices,
                                                             mesh->indices.data() + written);
                }
            }
            // A group whose faces were all dropped for bad points has written nothing and gets no
            // empty submesh.
            if (written > group_start)
                _push_submesh(mesh, group_start, written - group_start, g.material, g.udim_tile);
        }
    };
    if (b.shared)
        emit_groups.template operator()<true>();
    else
        emit_groups.template operator()<false>();
    mesh->indices.resize(written);
    mesh->positions.resize(b.vertex_count);
    mesh->normals.resize(b.vertex_count);
    mesh->uvs.resize(b.vertex_count);
    faults->bad_point_faces += b.faults.bad_point_faces;
    faults->primvar_misses += b.faults.primvar_misses;

    // Has to follow the trimming above, as the helper takes its vertex and index counts from the
    // array sizes. Starting at `index_base` confines it to this gprim's triangles, so normals of
    // earlier gprims are not added to.
    if (!in.normals.present()) _geom_accumulate_smooth_normals(mesh, index_base);
    return true;
}

bool usd_append_mesh_prim_to_extracted(Usd_Stage* stage, Path_Id prim, Usd_Extracted_Mesh* mesh,
                                       const Matrix4f* transform, Path_Id default_material, bool udim_split,
                                       std::pmr::memory_resource* allocator, double time, common::Src_Loc loc,
                                       std::mutex* mutex) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    LMK_ASSERT(mesh != nullptr, "Usd_Extracted_Mesh pointer is nil");
    std::unique_lock<std::mutex> lock;
    if (mutex) lock = std::unique_lock<std::mutex>(*mutex);

    auto [record, found] = usd_stage_get_prim_by_id(stage, prim);
    if (!found) return false;
    const std::string_view type_name = token_to_string(stage->token_pool, record->type_name);
    if (!usd_is_gprim_type(type_name)) return false;
    const Matrix4f& xf = transform ? *transform : MATRIX4F_IDENTITY;

    // Scratch of this append, released on return unless the mesh itself lives there.
    std::optional<common::Temp_Scope> scratch;
    if (allocator != common::temp_allocator()) scratch.emplace();
    std::pmr::memory_resource* temp = common::temp_allocator();

    // The flag is only ever set here, not cleared: one double-sided gprim makes the whole
    // extracted mesh double-sided.
    if (_geom_resolve_bool(stage, prim, "doubleSided", loc, time).first) mesh->double_sided = true;
    const bool left_handed = _geom_resolve_token_string(stage, prim, "orientation", loc, time).first == "leftHanded";

    Slice<Vec3f> color_values;
    std::string_view color_interpolation;
    Slice<int32_t> color_indices =
        _geom_resolve_vec3f_primvar(stage, prim, time, loc, &color_values, &color_interpolation);
    const bool has_color = !color_values.empty();
    const std::array<float, 3> first_color = has_color ? _vec3(color_values[0]) : std::array<float, 3>{1, 1, 1};
    // The first coloured gprim sets the mesh's display colour; later ones do not replace it.
    if (has_color && !mesh->has_display_color) {
        mesh->display_color = first_color;
        mesh->has_display_color = true;
    }

    auto [bound, has_binding] = usd_resolve_material_binding(stage, prim, loc);
    const Path_Id material = has_binding ? bound : default_material;
    // Must be taken before anything is appended, since it marks where this gprim's vertices begin
    // when the colours are finished.
    const uint64_t first_vertex = mesh->positions.size();

    if (type_name != "Mesh") {
        bool added = _geom_append_procedural_gprim(stage, prim, mesh, &xf, type_name, left_handed, material, time, loc,
                                                   mutex);
        if (lock.owns_lock()) lock.unlock();
        // Called whether or not the shape was added: with no new vertices it changes nothing, and
        // otherwise it keeps the colours in step with the positions.
        _geom_finish_gprim_colors(mesh, first_vertex, nullptr, has_color, first_color, allocator);
        return added && !mesh->indices.empty();
    }

    _Mesh_Input in{.subsets = std::pmr::vector<_Subset_Entry>(temp)};
    in.colors.values = color_values.data;
    in.colors.count = color_values.count;
    in.colors.indices = color_indices.data;
    in.colors.index_count = color_indices.count;
    in.colors.interpolation = primvar_interpolation_from_text(color_interpolation);
    in.colors.first_value_fallback = true;
    const bool readable = _read_mesh_input(stage, record, material, time, temp, loc, &in);
    if (lock.owns_lock()) lock.unlock();
    if (!readable) return false;

    _Mesh_Faults faults;
    std::pmr::vector<std::array<float, 4>> gprim_colors(temp);
    const bool built =
        _geom_build_mesh(mesh, in, xf, left_handed, material, udim_split, temp, stage, prim, &faults, &gprim_colors);
    // Reported before the failure return, so a mesh that vanishes because all its faces are
    // invalid still leaves a reason in the log.
    if (faults.invalid_faces || faults.bad_point_faces || faults.subset_misses || faults.primvar_misses)
        logging::warn(logging::Category::USD, "Mesh %s: %s", sdf_path_to_string(stage->path_table, stage->token_pool, prim),
                      _mesh_faults_text(faults, in.points.count));
    if (!built) return false;
    const bool varies = in.colors.count >= 2 && in.colors.interpolation != Primvar_Interpolation::Constant;
    _geom_finish_gprim_colors(mesh, first_vertex, varies ? gprim_colors.data() : nullptr, has_color, first_color,
                              allocator);
    return !mesh->indices.empty();
}

// ---------------------------------------------------------------------------
// Normals, tangents and the final pass.

void _geom_accumulate_smooth_normals(Usd_Extracted_Mesh* mesh, uint64_t first_index) {
    const uint64_t vertex_count = mesh->positions.size();
    // Rounded down to whole triangles, so a trailing one or two indices are ignored.
    const uint64_t end = mesh->indices.size() - mesh->indices.size() % 3;
    const auto& p = mesh->positions;
    auto& n = mesh->normals;
    if (n.size() < vertex_count) n.resize(vertex_count, {0, 0, 0});
    for (uint64_t i = first_index; i + 3 <= end; i += 3) {
        uint32_t i0 = mesh->indices[i], i1 = mesh->indices[i + 1], i2 = mesh->indices[i + 2];
        if (i0 >= vertex_count || i1 >= vertex_count || i2 >= vertex_count) continue;
        const maths::Vec3 p0 = maths::vec3(p[i0]);
        // The cross product is left unnormalised: its length is twice the triangle's area, so
        // larger triangles weigh more in the vertex normal. The sums become unit vectors only in
        // usd_finalize_extracted_mesh.
        const maths::Vec3 c = maths::cross(maths::vec3(p[i1]) - p0, maths::vec3(p[i2]) - p0);
        for (uint32_t v : {i0, i1, i2}) n[v] = maths::array3(maths::vec3(n[v]) + c);
    }
}

void usd_finalize_extracted_mesh(Usd_Extracted_Mesh* mesh, common::Src_Loc) {
    LMK_ASSERT(mesh != nullptr, "Usd_Extracted_Mesh pointer is nil");
    const uint64_t vertex_count = mesh->positions.size();
    // Meant to run after the last gprim was appended, since the tangents are sized to the vertices
    // present now. An empty mesh is left as it is.
    if (vertex_count == 0) return;
    auto& normals = mesh->normals;
    normals.resize(vertex_count, {0, 0, 0});
    if (mesh->uvs.size() < vertex_count) mesh->uvs.resize(vertex_count, {0, 0});
    for (auto& n : normals) {
        const float len2 = maths::dot(maths::vec3(n), maths::vec3(n));
        // Normals already close to unit length are kept bit for bit. The finiteness test is needed
        // because a NaN length makes the first comparison false. Summed smooth normals are usually
        // far from unit length and get normalised here.
        if (std::fabs(len2 - 1.0f) > 1e-4f || !std::isfinite(len2)) n = _geom_normalize_or_up(n);
    }

    common::Temp_Scope scope;
    std::pmr::vector<std::array<float, 3>> s_sum(vertex_count, {0, 0, 0}, scope.allocator());
    std::pmr::vector<std::array<float, 3>> t_sum(vertex_count, {0, 0, 0}, scope.allocator());
    const auto& p = mesh->positions;
    const auto& uv = mesh->uvs;
    const uint64_t end = mesh->indices.size() - mesh->indices.size() % 3;
    for (uint64_t i = 0; i < end; i += 3) {
        uint32_t i0 = mesh->indices[i], i1 = mesh->indices[i + 1], i2 = mesh->indices[i + 2];
        if (i0 >= vertex_count || i1 >= vertex_count || i2 >= vertex_count) continue;
        float du1 = uv[i1][0] - uv[i0][0], dv1 = uv[i1][1] - uv[i0][1];
        float du2 = uv[i2][0] - uv[i0][0], dv2 = uv[i2][1] - uv[i0][1];
        float d = du1 * dv2 - dv1 * du2;
        // Triangles whose UVs collapse to a line or point, or are NaN, have no tangent direction
        // and add nothing. Dividing by their tiny `d` would let them swamp the sums of their
        // neighbours.
        if (!(std::fabs(d) > 1e-8f)) continue;
        float e1[3], e2[3];
        for (int k = 0; k < 3; ++k) {
            e1[k] = p[i1][k] - p[i0][k];
            e2[k] = p[i2][k] - p[i0][k];
        }
        for (int k = 0; k < 3; ++k) {
            // Solves e1 = s du1 + t dv1 and e2 = s du2 + t dv2 for the directions of growing u and
            // v. With UVs (0,0), (1,0), (0,1), `d` is 1, s equals e1 and t equals e2.
            float s = (e1[k] * dv2 - e2[k] * dv1) / d;
            float t = (e2[k] * du1 - e1[k] * du2) / d;
            for (uint32_t v : {i0, i1, i2}) {
                s_sum[v][k] += s;
                t_sum[v][k] += t;
            }
        }
    }
    mesh->tangents.resize(vertex_count);
    for (uint64_t v = 0; v < vertex_count; ++v) {
        const maths::Vec3 n = maths::vec3(normals[v]), s = maths::vec3(s_sum[v]), t = maths::vec3(t_sum[v]);
        // Removes the part of the summed direction that lies along the normal, so the tangent is
        // perpendicular to it even on curved surfaces.
        const maths::Vec3 tp = s - n * maths::dot(n, s);
        const float len2 = maths::dot(tp, tp);
        // Without usable UVs, or when the sum cancels out or runs along the normal, any
        // perpendicular direction serves. The y axis is the helper unless the normal nearly
        // matches it, as the cross product would then vanish. A normal of (0, 0, 1) gives the
        // tangent (1, 0, 0).
        if (!(len2 > 1e-12f) || !std::isfinite(len2)) {
            const maths::Vec3 r = std::fabs(n.y) < 0.999f ? maths::Vec3{0, 1, 0} : maths::Vec3{1, 0, 0};
            const std::array<float, 3> c = _geom_normalize_or_up(maths::array3(maths::cross(r, n)));
            mesh->tangents[v] = {c[0], c[1], c[2], 1.0f};
            continue;
        }
        const maths::Vec3 unit = tp * (1.0f / std::sqrt(len2));
        // The sign tells on which side the v direction lies, so the bitangent can be rebuilt as
        // cross(n, tangent) times w. With n = z and s = x, t = y gives +1, and mirrored UVs with t
        // = -y give -1.
        const float handed = maths::dot(maths::cross(n, s), t);
        mesh->tangents[v] = {unit.x, unit.y, unit.z, handed >= 0 ? 1.0f : -1.0f};
    }
}

}  // namespace usd
