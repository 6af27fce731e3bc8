#pragma once
// Value resolution on a composed stage: what an attribute's value is at a time
// and where the answer came from, how time samples are read between and beyond
// their samples, how metadata opinions of several specs combine, and the local
// and world transforms built from "xformOpOrder".
//
// Times: a stage time of NaN asks for the authored default alone. A node's
// own time is (stage time - offset) / scale with the node's composed offset and
// scale. Two times within 1e-12 are the same time.
//
// Memory: answers point into layer-owned memory, except values that resolution
// creates (interpolated arrays and matrices, merged dictionaries, composed list
// operations), which come from the allocator the caller passes. Nothing in an
// answer is freed on its own.
//
// Threads: everything here only reads the stage; any number of threads may
// resolve on one stage at once. Scratch memory is the calling thread's
// temporary arena. Nothing here logs: callers learn the outcome from the
// returned flags and source alone.
//
// Matrices are 4 x 4, row by row, acting on row vectors (p' = p M) with the
// translation in the fourth row; a child's local matrix composes under its
// parent's as child times parent; angles are in degrees.

#include <cstdint>
#include <limits>
#include <memory_resource>
#include <string_view>
#include <utility>

#include "common/enum_table.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/sdf_values.h"
#include "ir_scene/cpu/usd/spline.h"
#include "ir_scene/cpu/usd/usd_stage.h"

namespace usd {

// ---------------------------------------------------------------------------
// Attribute values.

// Where an attribute's answer came from.
#define LMK_USD_VALUE_SOURCE_MEMBERS(X)                                                   \
    X(None, 0) /* nothing authored and no fallback, or no prim or name given */           \
    X(Default, 1) /* "default", asked at the default time (NaN) */                        \
    X(Default_At_Time, 2) /* "default", asked at a time the opinion has no samples for */ \
    X(Time_Samples, 3) /* "timeSamples" at the node's time */                             \
    X(Spline, 4) /* "spline" at the node's time */                                        \
    X(Value_Clips, 5) /* a value clip */                                                  \
    X(Fallback, 6) /* the caller's fallback */                                            \
    X(Blocked, 7) /* the strongest opinion is a value block and no fallback was given */
LMK_ENUM(Usd_Value_Source, uint8_t, LMK_USD_VALUE_SOURCE_MEMBERS, "?")

struct Usd_Resolved_Value {
    Sdf_Value value;
    Usd_Value_Source source = Usd_Value_Source::None;
    Sdf_Layer* layer = nullptr;  // the answering opinion's layer; the root layer for a plain fallback
    bool ok = false;             // usable only when also not Blocked
};

// The value of attribute `name` of `prim` at stage time `time` (NaN: the
// default alone). Opinions are walked strongest first; within one opinion time
// samples, spline, default and value clips are tried in that order, and the
// first opinion that answers wins. A value block in the answering opinion ends
// the walk: the fallback answers when given, otherwise the block. `fallback`
// with tag 0 (or null) counts as absent. `allocator` receives values that
// resolution creates. A nil stage stops the program.
Usd_Resolved_Value usd_resolve_attribute_with_layer_by_id(Usd_Stage* stage, Path_Id prim, Token_Id name,
                                                          double time, bool interpolate, const Sdf_Value* fallback,
                                                          std::pmr::memory_resource* allocator);

// Splines: `usd_evaluate_spline` and `_convert_spline_f64_to_sdf_value` (spline.h).

// ---------------------------------------------------------------------------
// Metadata.

// A prim's metadata field: from the root layer alone for "/", from the prim
// record for "specifier", "active" and "instanceable", otherwise the opinions
// of the prim's composed nodes combined. (zero value, false) when nothing is
// authored or the prim is unknown.
std::pair<Sdf_Value, bool> usd_resolve_prim_metadata_by_id(Usd_Stage* stage, Path_Id prim, Token_Id field,
                                                           std::pmr::memory_resource* allocator);
// A property's metadata field, the property named by its full path: from the
// property record for "typeName" (when known), "variability" and "custom",
// otherwise the opinions of its specs combined.
std::pair<Sdf_Value, bool> usd_resolve_property_metadata_by_id(Usd_Stage* stage, Path_Id property, Token_Id field,
                                                               std::pmr::memory_resource* allocator);

// ---------------------------------------------------------------------------
// Time samples and interpolation.

// One evaluation of a sample table: a value, a held value block (`blocked`,
// the value then is a `Value_Block`), or no answer (`ok` false, zeroed value).
struct Time_Sample_Result {
    Sdf_Value value;
    bool blocked = false;
    bool ok = false;
};

// The value of `samples` (authored in `layer`) at layer time `time`. The ends
// hold; between samples `interpolate` blends the two neighbours by value kind,
// otherwise the sample at or before the time holds. A value block holds until
// the next sample. `allocator` receives blended arrays and matrices only.
Time_Sample_Result usd_evaluate_time_samples(Sdf_Layer* layer, const Time_Samples* samples, bool interpolate,
                                             std::pmr::memory_resource* allocator, double time);

// ---------------------------------------------------------------------------
// Metadata combination.

// ---------------------------------------------------------------------------
// Transform operations.

struct Matrix4f {
    float m[4][4];
};

inline constexpr Matrix4d MATRIX4D_IDENTITY = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
inline constexpr Matrix4f MATRIX4F_IDENTITY = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

Matrix4d matrix4d_multiply(const Matrix4d& a, const Matrix4d& b);
Matrix4f matrix4f_multiply(const Matrix4f& a, const Matrix4f& b);

// Inverse by the adjugate. A matrix whose determinant is zero or not finite,
// or whose inverse would not be finite, has no inverse: (identity, false).
std::pair<Matrix4d, bool> matrix4d_inverse(const Matrix4d& m);

// Kinds of transform operation, derived from the attribute name.
enum class Xform_Op_Kind : uint8_t {
    Unknown = 0,
    Translate,
    Scale,
    Rotate_X,
    Rotate_Y,
    Rotate_Z,
    Rotate_XYZ,
    Rotate_XZY,
    Rotate_YXZ,
    Rotate_YZX,
    Rotate_ZXY,
    Rotate_ZYX,
    Orient,
    Transform,
};

// The kind named by an attribute: the name with a leading "xformOp:" removed,
// cut at its next ":" (xformOp:translate:pivot is a translate).
Xform_Op_Kind usd_xform_op_kind(std::string_view attribute_name);

// The matrix of one operation of `kind` with the authored `value`, or its
// inverse when `inverted`. A value of a kind the operation does not accept,
// an unknown operation, or an inverted "transform" or "orient" that has no
// inverse contribute the identity.
Matrix4d usd_xform_op_matrix(Xform_Op_Kind kind, const Sdf_Value* value, bool inverted);

// The local transform of `prim`: the product of the operations its
// "xformOpOrder" names, read at stage time `time` (NaN: the default time), the
// last operation acting on a point first. `resets` is true when the order holds
// "!resetXformStack!" (everything before it is dropped). Identity and false
// for a prim that is not on the stage or has no usable order.
struct Usd_Local_Transform {
    Matrix4d matrix = MATRIX4D_IDENTITY;
    bool resets = false;
};
Usd_Local_Transform usd_compute_local_transform(Usd_Stage* stage, Path_Id prim,
                                                double time = std::numeric_limits<double>::quiet_NaN());

// The world transform of `prim` (its local transform under every ancestor's,
// up to "/" or the nearest ancestor that resets the stack), in f32, followed
// by `post` (null: none). The world transform of "/" or of the empty path is
// `post` itself. Read at stage time `time` (NaN: the default time).
Matrix4f usd_compute_scene_world_transform_f32(Usd_Stage* stage, Path_Id prim, const Matrix4f* post,
                                               double time = std::numeric_limits<double>::quiet_NaN());

// An i32, i64, f16, f32 or f64 scalar as f32 (the kinds schema attributes of
// type float are authored with); (0, false) for any other kind.
std::pair<float, bool> usd_scalar_to_f32(const Sdf_Value& value);

}  // namespace usd
