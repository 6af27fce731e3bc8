#pragma once
// Procedures of the USD reader used only by its own sources (and tests): crate
// decompression, layer paths, spec building, format probes, path tokens, value
// interpolation and metadata resolution, and the steps of prim indexing and
// stage population.

#include <memory_resource>
#include <string>
#include <string_view>
#include <vector>

#include "ir_scene/cpu/usd/crate_codec.h"
#include "ir_scene/cpu/usd/layer_registry.h"
#include "ir_scene/cpu/usd/sdf_builder.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/sdf_path.h"
#include "ir_scene/cpu/usd/schema_geom.h"
#include "ir_scene/cpu/usd/sdf_values.h"
#include "ir_scene/cpu/usd/spline.h"
#include "ir_scene/cpu/usd/usd_stage.h"
#include "ir_scene/cpu/usd/value_resolve.h"

namespace usd {

// Parses the table of contents at `toc_offset`. Fails on more than 64 entries,
// entries outside the data or any entry with a negative or out-of-range extent;
// the six sections' `present` flags tell which were found.
bool _crate_parse_toc(const uint8_t* data, size_t length, uint64_t toc_offset, Crate_Toc* out);
// Decodes one chunked LZ4 frame of `length` bytes that is expected to decode
// to `expected` bytes. The result (possibly shorter than `expected`; callers
// check the length they need) is allocated from `allocator`.
std::pair<std::span<uint8_t>, bool> _crate_decompress_lz4(const uint8_t* src, int64_t length, int64_t expected,
                                                          std::pmr::memory_resource* allocator);
// Integer coding: reads `count` values at `*cursor`, moving the cursor past
// them on success. Scratch comes from the temporary allocator. At most 15
// values may instead be stored raw at the cursor, which is how they are read
// when no compressed block is there (a zero size word, or one reaching past
// the data); a block that is there but fails to decode fails the read.
bool _crate_read_compressed_ints_32(const uint8_t* data, size_t length, size_t* cursor, size_t count,
                                    int32_t* out);
bool _crate_read_compressed_ints_64(const uint8_t* data, size_t length, size_t* cursor, size_t count,
                                    int64_t* out);

// Lexical cleaning: repeated "/" collapsed, "." removed, ".." resolved against
// the element before it, trailing "/" removed ("." for nothing left).
std::pmr::string _layer_path_clean(std::string_view path, std::pmr::memory_resource* allocator);
// Directory part: "." when the path has no "/", "/" for a file at the root.
std::string_view _layer_path_dir(std::string_view path);

uint32_t _sdf_builder_get_or_create_spec(Sdf_Builder* builder, Path_Id path, Spec_Type spec_type);
void _sdf_builder_add_unique_token(std::pmr::vector<Token_Id>* list, Token_Id token);

// The package row's readers: open the package (over the bytes, or mapping the
// file) and read its root layer member.
bool _read_usdz_from_bytes(Sdf_Layer* layer, Byte_Slice bytes, std::string_view identifier);
bool _open_usdz_from_file(Sdf_Layer* layer, std::string_view path);
// One format each: the content test, else the identifier's extension.
bool _probe_usdz(Byte_Slice bytes, std::string_view identifier);
bool _probe_usdc(Byte_Slice bytes, std::string_view identifier);
bool _probe_usda(Byte_Slice bytes, std::string_view identifier);
bool _probe_mtlx(Byte_Slice bytes, std::string_view identifier);

// Cached full text of a path, built on first use.
Token_Id _sdf_path_get_or_build_full_token(Sdf_Path_Table* table, Token_Pool* pool, Path_Id id);
// Index of the "]" closing the "[" at `open`, counting nesting; -1 when none.
int64_t _find_matching_bracket(std::string_view text, size_t open);

// Appends `item` to `dst` unless an equal item is already there (linear scan;
// the list operations themselves keep a hash set beside their outputs).
template <typename T>
void _append_unique(std::pmr::vector<T>& dst, const T& item) {
    for (const T& x : dst)
        if (list_op_item_equal(x, item)) return;
    dst.push_back(item);
}

// Value clips of one composed node: the value that the clips authored on the
// node's prim (or an ancestor) in `layer` give for `name` at the node's
// `layer_time`; false when they give none.
std::pair<Sdf_Value, bool> _usd_try_resolve_value_clips_at_node(Usd_Stage* stage, Sdf_Layer* layer,
                                                                Path_Id node_path, Token_Id name, double layer_time,
                                                                bool interpolate,
                                                                std::pmr::memory_resource* allocator);
// Gathers `field` over a prim's composed nodes and combines the opinions.
std::pair<Sdf_Value, bool> _resolve_metadata_across_prim_nodes(Slice<Pcp_Node> nodes, Token_Id field,
                                                               std::pmr::memory_resource* allocator);
// The value of sample `index`: the decoded value when the table carries it,
// else its value reference decoded in `layer`. False, with a zeroed value, for
// an index outside the times or a sample without value.
bool _unpack_time_sample_at(Sdf_Layer* layer, const Time_Samples* samples, uint64_t index, Sdf_Value* out);
// The blend of two sample values at fraction `u`, decided by the lower
// value's kind; the lower value itself when the pair does not interpolate
// (integers, tokens, arrays of unequal length, kinds of no blend).
Sdf_Value _lerp_sdf_value(const Sdf_Value* lower, const Sdf_Value* upper, std::pmr::memory_resource* allocator,
                          double u);
// Spherical interpolation along the short arc, components in stored order
// (real part last); nearly equal quaternions blend linearly. Not normalised.
Quatd _slerp_quatd(Quatd q0, Quatd q1, double t);
// Combines the opinions of one field, strongest first (at least one), by the
// strongest opinion's kind: dictionaries merge key by key with the weaker
// dictionaries, list operations of tokens, paths and integers compose with
// the weaker operations of the same kind and are reduced once, every other
// kind is the strongest opinion unchanged. A single opinion is returned
// unchanged. What combination creates comes from `allocator`.
Sdf_Value _combine_metadata_opinions(const Sdf_Value* opinions, uint64_t count, std::pmr::memory_resource* allocator);
// The three-axis rotation of the catalogue: R(first) R(second) R(third), each
// axis (0 = X, 1 = Y, 2 = Z) turned by its own angle; inverted, the exact
// inverse R3(-a3) R2(-a2) R1(-a1).
Matrix4d _euler_matrix4f64(uint64_t first, uint64_t second, uint64_t third, bool inverted, double angle_x,
                           double angle_y, double angle_z);
// f32[3], f64[3], i32[3] and f16[3] widened to f64; any other kind gives
// (0, 0, 0) and false.
bool _sdf_value_to_vec3d(const Sdf_Value* value, double out[3]);
// One number of any scalar numeric kind (integers, f16, f32, f64, time code)
// as f64; false for any other kind.
bool _sdf_value_to_f64(const Sdf_Value* value, double* out);

// Reads the stage metadata from the pseudo-root spec of the root layer only.
void _usd_stage_read_metadata(Usd_Stage* stage, Sdf_Layer* root_layer);
// Appends one composition error.
void _stage_record_error(Usd_Stage* stage, Usd_Stage_Error_Kind kind, Path_Id prim_path, Path_Id site_path,
                         std::string_view layer_identifier, std::string_view message, std::string_view arc = {},
                         std::string_view asset_path = {});
// Appends the error of an arc whose layer could not be opened, with why.
void _stage_record_unreadable(Usd_Stage* stage, Usd_Stage_Error_Kind kind, Path_Id prim_path, Path_Id site_path,
                              Sdf_Layer* authoring_layer, std::string_view arc, std::string_view asset_path);
// Map of an arc from `source` into `target` of a layer stack, its relocations included.
Pcp_Map_Function _pcp_make_layer_stack_map(Usd_Stage* stage, Pcp_Layer_Stack* layer_stack, Path_Id source,
                                           Path_Id target, bool has_root_identity, double offset, double scale);
// `path` relocated by the stack's relocation map; 0 when relocated away.
Path_Id _pcp_apply_layer_stack_relocates(Usd_Stage* stage, Pcp_Layer_Stack* layer_stack, Path_Id path);
// Appends the sites through which a relocation source's opinions reach its target.
void _pcp_append_relocation_source_sites(Usd_Stage* stage, Pcp_Layer_Stack* layer_stack, Path_Id source,
                                         Path_Id target, const Pcp_Map_Function* map, uint16_t origin_depth,
                                         uint16_t strength, double offset, double scale,
                                         Pcp_Expansion_Stack* expansion_stack, Pcp_Site_List* out);
// The composed record of one prim; the parent's record must be in the stage.
Usd_Prim_Record _pcp_build_prim_index(Usd_Stage* stage, Path_Id prim_path, Path_Id parent_path);
// Expands one site and everything it reaches into the output lists.
void _pcp_expand_site_livrps(Usd_Stage* stage, Path_Id prim_path, const Pcp_Site& site,
                             const Pcp_Site_List* other_stack_sites, Pcp_Site_List* out_sites,
                             Pcp_Node_List* out_nodes, Pcp_Selection_List* selections,
                             Pcp_Expansion_Stack* expansion_stack);
// Expands a site found through an implied arc and splices its results after the
// entries of the same layer stack and strength.
void _pcp_expand_site_into_upstream_layer_stack(Usd_Stage* stage, Path_Id prim_path, const Pcp_Site& site,
                                                Pcp_Site_List* out_sites, Pcp_Node_List* out_nodes,
                                                Pcp_Selection_List* selections,
                                                Pcp_Expansion_Stack* expansion_stack);
// The sites of any prim path in any layer stack, mapped into the caller's
// namespace (temporary memory). `selections`, when given, are the variant
// selections already found for the prim being composed: they are stronger
// than any the composed path authors and choose the variants at its level
// (its ancestors' variants keep their own selections).
Pcp_Site_List _pcp_compose_arbitrary_prim_in_layer_stack(Usd_Stage* stage, Pcp_Layer_Stack* layer_stack,
                                                         Path_Id path, const Pcp_Map_Function* map,
                                                         uint16_t origin_depth, uint16_t strength,
                                                         Pcp_Expansion_Stack* expansion_stack, double offset,
                                                         double scale,
                                                         const Pcp_Selection_List* selections = nullptr);
// Local opinions of a site: one node per layer of its stack with a spec at the
// site path (strongest first), then the layers' "variantSelection" entries.
void _pcp_append_local_nodes_and_selections(Usd_Stage* stage, const Pcp_Site& site, Pcp_Node_List* out_nodes,
                                            Pcp_Selection_List* selections);
// Resolves specifier, type name, kind, active and instanceable over the nodes,
// then the flags, the instancing key with its prototype, and the child order.
void _pcp_resolve_prim_metadata(Usd_Stage* stage, Usd_Prim_Record* record, const Usd_Prim_Record* parent);
// Ordered child names of a prim from its sites (weakest first), stage memory.
void _pcp_compute_ordered_prim_children(Usd_Stage* stage, Usd_Prim_Record* record);
// Names of `order` present in `names` first (order-list order, once each), then
// the rest in their previous order.
void _pcp_apply_reorder_in_place(std::pmr::vector<Token_Id>* names, Slice<Token_Id> order);
// Composes the prim at `path` and everything below it (depth-first pre-order).
void _stage_compose_and_populate_subtree(Usd_Stage* stage, Path_Id path, Path_Id parent_path);
// Composes the properties of one prim.
void _stage_populate_prim_properties(Usd_Stage* stage, uint32_t prim_record_index);
// Composed targets or connections ("targetPaths" / "connectionPaths") in stage
// namespace, stage memory.
Slice<Path_Id> _pcp_resolve_property_mapped_paths(Usd_Stage* stage, Path_Id prim_path,
                                                  Slice<Usd_Property_Node> spec_nodes, Token_Id field);
// One authored path list mapped through a spec node into stage namespace
// (temporary memory); unmappable paths record kind 14 and are dropped.
Slice<Path_Id> _pcp_map_path_slice(Usd_Stage* stage, Path_Id prim_path, const Usd_Property_Node& node,
                                   Slice<Path_Id> paths);

// i32, i64, f16, f32 and f64 scalars as f32.
std::pair<float, bool> _geom_resolve_f32(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                         common::Src_Loc loc = common::Src_Loc::current(),
                                         double time = USD_TIME_DEFAULT);
// bool as is; u8 and i32 true when not 0.
std::pair<bool, bool> _geom_resolve_bool(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                         common::Src_Loc loc = common::Src_Loc::current(),
                                         double time = USD_TIME_DEFAULT);
// A token's text (it lives as long as the stage's token pool).
std::pair<std::string_view, bool> _geom_resolve_token_string(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                                             common::Src_Loc loc = common::Src_Loc::current(),
                                                             double time = USD_TIME_DEFAULT);
// i32 arrays as resolved; u32 and i64 arrays converted element by element.
Slice<int32_t> _geom_resolve_i32_array(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                       std::pmr::memory_resource* allocator,
                                       common::Src_Loc loc = common::Src_Loc::current(),
                                       double time = USD_TIME_DEFAULT);
// i64 arrays as resolved; i32 (sign-extended) and u64 arrays converted. Default time.
Slice<int64_t> _geom_resolve_i64_array(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                       std::pmr::memory_resource* allocator,
                                       common::Src_Loc loc = common::Src_Loc::current());
// f32 arrays as resolved; f16 and f64 arrays converted. Default time.
Slice<float> _geom_resolve_f32_array(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                     std::pmr::memory_resource* allocator,
                                     common::Src_Loc loc = common::Src_Loc::current());
// 3 x f32 arrays as resolved; 3 x f64 and 3 x f16 arrays converted.
// Why `_geom_resolve_vec3f_array` finds nothing usable under `name`, in words
// ("" when it finds an array with elements).
std::string _geom_vec3f_array_problem(Usd_Stage* stage, Path_Id prim, std::string_view name, double time,
                                      std::pmr::memory_resource* allocator);
Slice<Vec3f> _geom_resolve_vec3f_array(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                       std::pmr::memory_resource* allocator,
                                       common::Src_Loc loc = common::Src_Loc::current(),
                                       double time = USD_TIME_DEFAULT);
// 2 x f32 arrays as resolved; 2 x f64 and 2 x f16 arrays converted.
Slice<Vec2f> _geom_resolve_vec2f_array(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                       std::pmr::memory_resource* allocator,
                                       common::Src_Loc loc = common::Src_Loc::current(),
                                       double time = USD_TIME_DEFAULT);
// The text of a property's "interpolation" metadata; empty when there is none.
std::string_view _geom_resolve_property_interpolation(Usd_Stage* stage, Path_Id prim, std::string_view name,
                                                      common::Src_Loc loc = common::Src_Loc::current());
// "primvars:displayColor": values (stage allocator), its interpolation text and
// its ":indices" array (returned). No values: all three empty.
Slice<int32_t> _geom_resolve_vec3f_primvar(Usd_Stage* stage, Path_Id prim, double time, common::Src_Loc loc,
                                           Slice<Vec3f>* out_values, std::string_view* out_interpolation);
// Adds, from index position `first_index` on, each whole triangle's
// unnormalised cross product (p1 - p0) x (p2 - p0) to its three vertex normals.
void _geom_accumulate_smooth_normals(Usd_Extracted_Mesh* mesh, uint64_t first_index);
// The procedural branch of the append: reads the shape's attributes at `time`,
// tessellates it into `mesh` and records one submesh with `material`. Runs
// under the caller's lock of `mutex` (when given). True when indices were added.
bool _geom_append_procedural_gprim(Usd_Stage* stage, Path_Id prim, Usd_Extracted_Mesh* mesh,
                                   const Matrix4f* transform, std::string_view type_name, bool left_handed,
                                   Path_Id material, double time, common::Src_Loc loc, std::mutex* mutex);
// Four vertices (UVs (0,0) (1,0) (1,1) (0,1)) and two triangles; the corners run
// counter-clockwise seen from the side the normal points to (`flip` reverses).
void _geom_emit_quad(Usd_Extracted_Mesh* mesh, const Matrix4f* transform, const Matrix3f* normal_matrix, bool flip,
                     const std::array<float, 3> corners[4], const std::array<float, 3>& normal);
// The side wall of a circular frustum about `axis` ("X"/"x", "Y"/"y", else Z)
// from -height/2 (radius `bottom_radius`) to +height/2 (radius `top_radius`):
// 50 vertices and 48 triangles, facing outward unless `flip`.
void _geom_emit_cylinder_or_cone(Usd_Extracted_Mesh* mesh, const Matrix4f* transform, const Matrix3f* normal_matrix,
                                 bool flip, std::string_view axis, float bottom_radius, float top_radius,
                                 float height);

// The spline's knots with its inner loops unrolled (the authored knots when it
// has none), in `allocator`. False when the expansion would exceed
// SPLINE_MAX_EXPANDED_KNOTS or memory cannot be had.
std::pair<Slice<Spline_Knot>, bool> _spline_expand_inner_loops(const Spline* spline,
                                                              std::pmr::memory_resource* allocator);
// One curve segment from k0 to k1 at `time`.
double _spline_eval_hermite(const Spline_Knot& k0, const Spline_Knot& k1, double time);
double _spline_eval_bezier(const Spline_Knot& k0, const Spline_Knot& k1, double time);
// The evaluated number as a value of the spline's data type: f32 for Float,
// f16 for Half, a time code for Time_Code, f64 otherwise.
Sdf_Value _convert_spline_f64_to_sdf_value(Spline_Data_Type type, double value);

}  // namespace usd
