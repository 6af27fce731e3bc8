// Value resolution: attribute values, time samples and their interpolation,
// metadata resolution and combination, transform operations, local and world
// transforms.

#include "ir_scene/cpu/usd/value_resolve.h"
#include "ir_scene/cpu/usd/usd_internal.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <new>
#include <type_traits>

#include "common/assert.h"
#include "ir_scene/cpu/usd/crate_codec.h"
#include "ir_scene/cpu/usd/sdf_format.h"

namespace usd {

using Tag = Sdf_Value_Tag;

// Two times closer than this are the same time; no blend divides by a gap
// this small.
static constexpr double TIME_EPSILON = 1e-12;

// ---------------------------------------------------------------------------
// Scalars.

bool _sdf_value_to_f64(const Sdf_Value* value, double* out) {
    // The integer, floating-point and time-code tags convert; a tag outside this list returns
    // false and leaves `*out` untouched, so callers set their own starting value. 64-bit integers
    // beyond 2^53 are rounded to the nearest f64.
    switch (value->tag) {
        case Tag::Int: *out = double(value->i32); return true;
        case Tag::UInt: *out = double(value->u32); return true;
        case Tag::Int64: *out = double(value->i64); return true;
        case Tag::UInt64: *out = double(value->u64); return true;
        case Tag::Half: *out = double(half_to_float(value->f16)); return true;
        case Tag::Float: *out = double(value->f32); return true;
        case Tag::Double: *out = value->f64; return true;
        case Tag::Time_Code: *out = value->time_code; return true;
        default: return false;
    }
}

// Accepts a narrower set than `_sdf_value_to_f64`: unsigned integers and time codes are refused
// here. On refusal the pair is 0.0f with false, so the flag has to be checked to tell a refusal
// from a real zero.
std::pair<float, bool> usd_scalar_to_f32(const Sdf_Value& v) {
    switch (v.tag) {
        case Tag::Int: return {float(v.i32), true};
        case Tag::Int64: return {float(v.i64), true};
        case Tag::Half: return {half_to_float(v.f16), true};
        case Tag::Float: return {v.f32, true};
        case Tag::Double: return {float(v.f64), true};
        default: return {0.0f, false};
    }
}

static Half _f32_to_half(float f) { return Half{crate_f32_to_f16(f)}; }

// ---------------------------------------------------------------------------
// Interpolation.

Quatd _slerp_quatd(Quatd q0, Quatd q1, double t) {
    // The dot product is the cosine of the angle between the two quaternions, which holds only for
    // unit inputs. Nothing is normalised here, neither the inputs nor the result.
    double d = q0.v[0] * q1.v[0] + q0.v[1] * q1.v[1] + q0.v[2] * q1.v[2] + q0.v[3] * q1.v[3];
    // A quaternion and its negation are the same rotation. Flipping `q1` when the dot product is
    // negative makes the blend take the shorter arc; `q1` is a by-value copy, so the caller's
    // sample is not changed.
    if (d < 0.0) {
        for (double& c : q1.v) c = -c;
        d = -d;
    }
    double w0, w1;
    // For nearly equal quaternions `sin(theta)` goes to zero and the division would break down, so
    // plain linear weights take over. Otherwise, for quaternions 45 degrees apart and t = 0.5,
    // both weights are sin(22.5°)/sin(45°), about 0.541, which keeps the result at unit length.
    if (1.0 - d > 1e-6) {
        double theta = std::acos(std::clamp(d, -1.0, 1.0));
        double s = std::sin(theta);
        w0 = std::sin((1.0 - t) * theta) / s;
        w1 = std::sin(t * theta) / s;
    } else {
        w0 = 1.0 - t;
        w1 = t;
    }
    Quatd r;
    for (int i = 0; i < 4; ++i) r.v[i] = w0 * q0.v[i] + w1 * q1.v[i];
    return r;
}

// The weighted form gives exactly `lo` at u = 0 and exactly `hi` at u = 1 for finite components,
// which `lo + (hi - lo) * u` does not promise under rounding.
template <typename T, int N>
static Vec<T, N> _lerp_vec_weighted(const Vec<T, N>& lo, const Vec<T, N>& hi, T u) {
    Vec<T, N> r;
    for (int i = 0; i < N; ++i) r.v[i] = lo.v[i] * (T(1) - u) + hi.v[i] * u;
    return r;
}

// Half components are widened to float, blended there and rounded to half once at the end, so
// rounding errors do not pile up in the narrow type.
template <int N>
static Vec<Half, N> _lerp_vec_half(const Vec<Half, N>& lo, const Vec<Half, N>& hi, float u) {
    Vec<Half, N> r;
    for (int i = 0; i < N; ++i) {
        float a = half_to_float(lo.v[i]);
        float b = half_to_float(hi.v[i]);
        r.v[i] = _f32_to_half(a + (b - a) * u);
    }
    return r;
}

// Half and single-precision quaternions interpolate in f64 and narrow back.
template <typename Q>
static Q _slerp_as(const Q& a, const Q& b, double u) {
    // Slerp treats the four components alike, so copying them by index is enough and the storage
    // order of the real part does not matter here.
    Quatd qa, qb;
    for (int i = 0; i < 4; ++i) {
        if constexpr (std::is_same_v<Q, Quath>) {
            qa.v[i] = half_to_float(a.v[i]);
            qb.v[i] = half_to_float(b.v[i]);
        } else {
            qa.v[i] = double(a.v[i]);
            qb.v[i] = double(b.v[i]);
        }
    }
    Quatd r = _slerp_quatd(qa, qb, u);
    Q out;
    for (int i = 0; i < 4; ++i) {
        if constexpr (std::is_same_v<Q, Quath>)
            out.v[i] = _f32_to_half(float(r.v[i]));
        else
            out.v[i] = float(r.v[i]);
    }
    return out;
}

// Matrix values are held by pointer, so the blend needs storage of its own: writing through `lo`
// would change the stored sample. The new matrix belongs to `allocator` and lives as long as that
// does. The blend goes element by element, with no split into rotation and scale.
template <typename M, int N>
static M* _lerp_matrix(const M* lo, const M* hi, std::pmr::memory_resource* allocator, double u) {
    M* out = static_cast<M*>(allocator->allocate(sizeof(M), alignof(M)));
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) out->m[r][c] = lo->m[r][c] + u * (hi->m[r][c] - lo->m[r][c]);
    return out;
}

// Callers must have checked that both slices have the same length, since the loop indexes `hi` by
// the count of `lo`. An empty array is handed back without an allocation. Elements are blended in
// f64 and narrowed to `T` once.
template <typename T>
static Slice<T> _lerp_scalar_array(Slice<T> lo, Slice<T> hi, std::pmr::memory_resource* allocator, double u) {
    if (lo.count == 0) return lo;
    T* out = static_cast<T*>(allocator->allocate(sizeof(T) * lo.count, alignof(T)));
    for (uint64_t i = 0; i < lo.count; ++i) out[i] = T(double(lo[i]) + u * (double(hi[i]) - double(lo[i])));
    return {out, lo.count};
}

// Same length precondition as `_lerp_scalar_array`, but the factor is narrowed to the component
// type first, so float vectors blend in float and double vectors in double.
template <typename T, int N>
static Slice<Vec<T, N>> _lerp_vec_array(Slice<Vec<T, N>> lo, Slice<Vec<T, N>> hi,
                                        std::pmr::memory_resource* allocator, double u) {
    if (lo.count == 0) return lo;
    auto* out = static_cast<Vec<T, N>*>(allocator->allocate(sizeof(Vec<T, N>) * lo.count, alignof(Vec<T, N>)));
    for (uint64_t i = 0; i < lo.count; ++i) out[i] = _lerp_vec_weighted(lo[i], hi[i], T(u));
    return {out, lo.count};
}

// Blends two sample values, with u = 0 at `lower` and u = 1 at `upper`. Whenever no blend is
// possible the lower value is returned unchanged, so such types hold their value until the next
// sample. Matrix and non-empty array results live in `allocator`; a held value still refers to the
// memory of the lower sample.
Sdf_Value _lerp_sdf_value(const Sdf_Value* lower, const Sdf_Value* upper, std::pmr::memory_resource* allocator,
                          double u) {
    const Sdf_Value& lo = *lower;
    const Sdf_Value& hi = *upper;
    // Copying the lower value first carries its tag over, so the cases below only have to replace
    // the payload.
    Sdf_Value out = lo;
    switch (lo.tag) {
        // Scalars come before the tag comparison because the two samples may differ in numeric
        // type. The result keeps the lower type: Float 1.0 and Double 3.0 at u = 0.5 give Float
        // 2.0. An integer upper sample also works, while an integer lower sample is not in this
        // list and is held.
        case Tag::Half:
        case Tag::Float:
        case Tag::Double:
        case Tag::Time_Code: {
            double a = 0.0, b = 0.0;
            if (!_sdf_value_to_f64(&lo, &a) || !_sdf_value_to_f64(&hi, &b)) return lo;
            double r = a + u * (b - a);
            if (lo.tag == Tag::Half) out.f16 = _f32_to_half(float(r));
            else if (lo.tag == Tag::Float) out.f32 = float(r);
            else if (lo.tag == Tag::Double) out.f64 = r;
            else out.time_code = r;
            return out;
        }
        default: break;
    }
    // From here on the member is chosen by the lower tag and read from both values, so the tags
    // have to be equal.
    if (hi.tag != lo.tag) return lo;
    switch (lo.tag) {
        case Tag::Vec2f: out.vec2f = _lerp_vec_weighted(lo.vec2f, hi.vec2f, float(u)); return out;
        case Tag::Vec3f: out.vec3f = _lerp_vec_weighted(lo.vec3f, hi.vec3f, float(u)); return out;
        case Tag::Vec4f: out.vec4f = _lerp_vec_weighted(lo.vec4f, hi.vec4f, float(u)); return out;
        case Tag::Vec2d: out.vec2d = _lerp_vec_weighted(lo.vec2d, hi.vec2d, u); return out;
        case Tag::Vec3d: out.vec3d = _lerp_vec_weighted(lo.vec3d, hi.vec3d, u); return out;
        case Tag::Vec4d: out.vec4d = _lerp_vec_weighted(lo.vec4d, hi.vec4d, u); return out;
        case Tag::Vec2h: out.vec2h = _lerp_vec_half(lo.vec2h, hi.vec2h, float(u)); return out;
        case Tag::Vec3h: out.vec3h = _lerp_vec_half(lo.vec3h, hi.vec3h, float(u)); return out;
        case Tag::Vec4h: out.vec4h = _lerp_vec_half(lo.vec4h, hi.vec4h, float(u)); return out;
        case Tag::Quath: out.quath = _slerp_as(lo.quath, hi.quath, u); return out;
        case Tag::Quatf: out.quatf = _slerp_as(lo.quatf, hi.quatf, u); return out;
        case Tag::Quatd: out.quatd = _slerp_quatd(lo.quatd, hi.quatd, u); return out;
        // A matrix tag can come with a null pointer; the check keeps `_lerp_matrix` from reading
        // through it, and the lower value is held instead.
        case Tag::Matrix2d:
            if (!lo.matrix2d || !hi.matrix2d) return lo;
            out.matrix2d = _lerp_matrix<Matrix2d, 2>(lo.matrix2d, hi.matrix2d, allocator, u);
            return out;
        case Tag::Matrix3d:
            if (!lo.matrix3d || !hi.matrix3d) return lo;
            out.matrix3d = _lerp_matrix<Matrix3d, 3>(lo.matrix3d, hi.matrix3d, allocator, u);
            return out;
        case Tag::Matrix4d:
            if (!lo.matrix4d || !hi.matrix4d) return lo;
            out.matrix4d = _lerp_matrix<Matrix4d, 4>(lo.matrix4d, hi.matrix4d, allocator, u);
            return out;
        // Arrays blend only element against element. With different lengths there is no pairing,
        // so the lower array is held; the check also keeps the helpers from reading past the end
        // of the upper array.
        case Tag::Float_Array:
            if (lo.f32_array.count != hi.f32_array.count) return lo;
            out.f32_array = _lerp_scalar_array(lo.f32_array, hi.f32_array, allocator, u);
            return out;
        case Tag::Double_Array:
            if (lo.f64_array.count != hi.f64_array.count) return lo;
            out.f64_array = _lerp_scalar_array(lo.f64_array, hi.f64_array, allocator, u);
            return out;
        case Tag::Vec2f_Array:
            if (lo.vec2f_array.count != hi.vec2f_array.count) return lo;
            out.vec2f_array = _lerp_vec_array(lo.vec2f_array, hi.vec2f_array, allocator, u);
            return out;
        case Tag::Vec3f_Array:
            if (lo.vec3f_array.count != hi.vec3f_array.count) return lo;
            out.vec3f_array = _lerp_vec_array(lo.vec3f_array, hi.vec3f_array, allocator, u);
            return out;
        case Tag::Vec4f_Array:
            if (lo.vec4f_array.count != hi.vec4f_array.count) return lo;
            out.vec4f_array = _lerp_vec_array(lo.vec4f_array, hi.vec4f_array, allocator, u);
            return out;
        case Tag::Vec3d_Array:
            if (lo.vec3d_array.count != hi.vec3d_array.count) return lo;
            out.vec3d_array = _lerp_vec_array(lo.vec3d_array, hi.vec3d_array, allocator, u);
            return out;
        // Integers, tokens and every other type without a case above step from sample to sample
        // instead of blending.
        default: return lo;
    }
}

// ---------------------------------------------------------------------------
// Time samples.

bool _unpack_time_sample_at(Sdf_Layer* layer, const Time_Samples* samples, uint64_t index, Sdf_Value* out) {
    *out = Sdf_Value{};
    // `*out` has just been cleared, so each false return leaves a value tagged None rather than
    // something from an earlier call.
    if (index >= samples->times.count) return false;
    // A sample may be present decoded in `values` or still packed in `value_reps`. The decoded
    // form wins; a slot that is too far along or tagged None falls through to the packed form at
    // the same index.
    if (index < samples->values.count && samples->values[index].tag != Tag::None) {
        *out = samples->values[index];
        return true;
    }
    if (index < samples->value_reps.count) {
        Value_Rep rep = samples->value_reps[index];
        // A representation with all bits zero counts as no sample and is not handed to the
        // decoder.
        if (value_rep_bits(rep) == 0) return false;
        // Unpacks just this one sample. The decoded value goes to the caller and is not written
        // back into `samples`, which stays const.
        auto [value, ok] = sdf_layer_unpack_value_rep(layer, rep);
        if (!ok || value.tag == Tag::None) return false;
        *out = value;
        return true;
    }
    return false;
}

// Wraps a sample with its state. An unreadable sample gives a result without `ok`, while a value
// block is a proper answer: it has both `ok` and `blocked` set, so that callers can apply their
// block rule instead of searching on.
static Time_Sample_Result _take_sample(Sdf_Layer* layer, const Time_Samples* samples, uint64_t index) {
    Time_Sample_Result r;
    if (!_unpack_time_sample_at(layer, samples, index, &r.value)) return r;
    r.blocked = r.value.tag == Tag::Value_Block;
    r.ok = true;
    return r;
}

// Finds the samples around `time` and returns the lower one, blended towards the upper one if
// `interpolate` is set. `time` is in the layer's own time, so callers convert from stage time
// first. Only the one or two samples needed are unpacked, not the whole table.
Time_Sample_Result usd_evaluate_time_samples(Sdf_Layer* layer, const Time_Samples* samples, bool interpolate,
                                             std::pmr::memory_resource* allocator, double time) {
    LMK_ASSERT(layer != nullptr, "Sdf_Layer pointer is nil");
    const uint64_t n = samples->times.count;
    const double* times = samples->times.data;
    if (n == 0) return {};
    // Times outside the table are clamped to its first or last sample, with no extrapolation: for
    // samples at 1 and 10, time 0 reads the sample at 1 and time 50 the sample at 10.
    if (n == 1 || time <= times[0]) return _take_sample(layer, samples, 0);
    if (time >= times[n - 1]) return _take_sample(layer, samples, n - 1);

    // Indices stay inside [0, n) even when a crate table is not sorted.
    int64_t lo = 0, hi = int64_t(n) - 1;
    // On a sorted table without a match, the search ends with `lo` at the first sample later than
    // `time`. For times 0, 10, 20 and time 13: mid = 1 moves `lo` to 2, mid = 2 moves `hi` to 1,
    // and the loop stops with `lo` = 2. The bracket is then samples 1 and 2, and u = (13 - 10) /
    // 10 = 0.3.
    while (lo <= hi) {
        int64_t mid = lo + (hi - lo) / 2;
        // A hit returns the stored sample as it is, so a value authored at exactly this time comes
        // back without any blending or rounding.
        if (std::fabs(times[mid] - time) <= TIME_EPSILON) return _take_sample(layer, samples, uint64_t(mid));
        if (times[mid] < time)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    // Both indices are clamped, since the search can end with `lo` at 0 or at n when the table is
    // not sorted.
    uint64_t i0 = lo < 1 ? 0 : uint64_t(lo - 1);
    uint64_t i1 = std::min(uint64_t(lo), n - 1);

    Time_Sample_Result lower = _take_sample(layer, samples, i0);
    // A block at the lower sample holds until the next sample, so it is returned without looking
    // at the upper one.
    if (!lower.ok || lower.blocked) return lower;
    if (interpolate && i1 != i0) {
        double gap = times[i1] - times[i0];
        // This test also refuses a negative gap, which an unsorted table can produce; the lower
        // value is then held.
        if (gap > TIME_EPSILON) {
            Sdf_Value upper;
            // If the upper sample is a block or cannot be read there is nothing to blend towards,
            // and the lower value holds right up to it.
            if (_unpack_time_sample_at(layer, samples, i1, &upper) && upper.tag != Tag::Value_Block) {
                double u = (time - times[i0]) / gap;
                lower.value = _lerp_sdf_value(&lower.value, &upper, allocator, u);
            }
        }
    }
    return lower;
}

// ---------------------------------------------------------------------------
// Metadata combination.

// Folds the list operations of one element type: each step composes the
// result so far (stronger) over the next weaker opinion of the same kind, and
// the final result is reduced once into a new operation from `allocator`.
template <typename T>
static List_Op<T>* _fold_list_ops(const Sdf_Value* opinions, uint64_t count, List_Op<T>* Sdf_Value::*member,
                                  std::pmr::memory_resource* allocator) {
    // The strongest opinion fixes the type of the result. Its list operation pointer must not be
    // null; `_combine_metadata_opinions` checks this before each call.
    const Sdf_Value_Tag tag = opinions[0].tag;
    List_Op<T> result = *(opinions[0].*member);
    for (uint64_t i = 1; i < count; ++i) {
        const Sdf_Value& weaker = opinions[i];
        // Weaker opinions of another type, or with a null list operation, are passed over without
        // ending the fold, so still weaker ones can contribute.
        if (weaker.tag != tag || weaker.*member == nullptr) continue;
        // The argument order matters: the result so far is the stronger side, the new opinion the
        // weaker one.
        result = list_op_combine<T>(result, *(weaker.*member), allocator);
    }
    auto* out = static_cast<List_Op<T>*>(allocator->allocate(sizeof(List_Op<T>), alignof(List_Op<T>)));
    // The combine and reduce steps are also given `allocator`, so it must live as long as the
    // returned operation.
    new (out) List_Op<T>(list_op_reduce<T>(result, allocator));
    return out;
}

// Merges opinions given strongest first. Dictionaries and list operations are combined across the
// opinions; for other types the strongest one wins outright and the weaker ones are ignored.
Sdf_Value _combine_metadata_opinions(const Sdf_Value* opinions, uint64_t count, std::pmr::memory_resource* allocator) {
    LMK_ASSERT(opinions != nullptr && count > 0, "metadata combination needs at least one opinion");
    const Sdf_Value& strongest = opinions[0];
    // A single opinion is returned as it stands. A lone list operation is therefore neither copied
    // nor reduced, unlike the result of a real fold.
    if (count == 1) return strongest;
    Sdf_Value out = strongest;
    switch (strongest.tag) {
        case Tag::Dictionary: {
            // The fold starts from the strongest dictionary and passes the result so far as the
            // first, stronger argument each time. Opinions that are not dictionaries are skipped.
            Dictionary result = strongest.dictionary;
            for (uint64_t i = 1; i < count; ++i)
                if (opinions[i].tag == Tag::Dictionary)
                    result = dictionary_combine(result, opinions[i].dictionary, allocator);
            out.dictionary = result;
            return out;
        }
        // The six list operation cases differ only in the member they fold. If the strongest
        // opinion has a null pointer, it is returned with that null, even when weaker opinions
        // hold a list.
        case Tag::Token_List_Op:
            if (strongest.token_list_op)
                out.token_list_op = _fold_list_ops(opinions, count, &Sdf_Value::token_list_op, allocator);
            return out;
        case Tag::Path_List_Op:
            if (strongest.path_list_op)
                out.path_list_op = _fold_list_ops(opinions, count, &Sdf_Value::path_list_op, allocator);
            return out;
        case Tag::Int_List_Op:
            if (strongest.int_list_op)
                out.int_list_op = _fold_list_ops(opinions, count, &Sdf_Value::int_list_op, allocator);
            return out;
        case Tag::UInt_List_Op:
            if (strongest.uint_list_op)
                out.uint_list_op = _fold_list_ops(opinions, count, &Sdf_Value::uint_list_op, allocator);
            return out;
        case Tag::Int64_List_Op:
            if (strongest.int64_list_op)
                out.int64_list_op = _fold_list_ops(opinions, count, &Sdf_Value::int64_list_op, allocator);
            return out;
        case Tag::UInt64_List_Op:
            if (strongest.uint64_list_op)
                out.uint64_list_op = _fold_list_ops(opinions, count, &Sdf_Value::uint64_list_op, allocator);
            return out;
        default: return strongest;
    }
}

// ---------------------------------------------------------------------------
// Matrices.

Matrix4d matrix4d_multiply(const Matrix4d& a, const Matrix4d& b) {
    Matrix4d r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] + a.m[i][3] * b.m[3][j];
    return r;
}

// Single-precision counterpart of `matrix4d_multiply` with the same order: the left factor takes
// effect first.
Matrix4f matrix4f_multiply(const Matrix4f& a, const Matrix4f& b) {
    Matrix4f r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r.m[i][j] = a.m[i][0] * b.m[0][j] + a.m[i][1] * b.m[1][j] + a.m[i][2] * b.m[2][j] + a.m[i][3] * b.m[3][j];
    return r;
}

// Inverts through the adjugate: `inv` collects the transposed cofactors, which are then divided by
// the determinant. On failure the pair holds the identity and false, so a caller that ignores the
// flag still gets a usable matrix.
std::pair<Matrix4d, bool> matrix4d_inverse(const Matrix4d& mat) {
    // The matrix is read as 16 consecutive numbers, row by row: element (r, c) is `m[4 * r + c]`,
    // so `m[12]` to `m[14]` are the translation.
    const double* m = &mat.m[0][0];
    double inv[16];
    inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
             m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
    inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
             m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
    inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
             m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
    inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
              m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
    inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
             m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
    inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
             m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
    inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
             m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
    inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
              m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
    inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
             m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
    inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
             m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
    inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
              m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
    inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
              m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
    inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
             m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
    inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
             m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
    inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
              m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
    inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
              m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
    // Expands the determinant along the first row, reusing the cofactors that already stand in the
    // first column of `inv`.
    double det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
    // Only an exactly zero or non-finite determinant is refused; there is no tolerance. A uniform
    // scale of 1e-6 has a determinant of about 1e-18 and is still inverted.
    if (det == 0.0 || !std::isfinite(det)) return {MATRIX4D_IDENTITY, false};
    Matrix4d r;
    double* out = &r.m[0][0];
    for (int i = 0; i < 16; ++i) {
        out[i] = inv[i] / det;
        // Dividing by a very small determinant can overflow even though the determinant itself is
        // finite, so each element is checked as well.
        if (!std::isfinite(out[i])) return {MATRIX4D_IDENTITY, false};
    }
    return {r, true};
}

// ---------------------------------------------------------------------------
// Transform operations.

struct _Op_Name {
    // Pairs the operation part of an attribute name with its kind. The kind is stored explicitly,
    // so the order of the table has no effect on the lookup.
    std::string_view name;
    Xform_Op_Kind kind;
};
static constexpr _Op_Name XFORM_OP_NAMES[] = {
    {"translate", Xform_Op_Kind::Translate}, {"scale", Xform_Op_Kind::Scale},
    {"rotateX", Xform_Op_Kind::Rotate_X},    {"rotateY", Xform_Op_Kind::Rotate_Y},
    {"rotateZ", Xform_Op_Kind::Rotate_Z},    {"rotateXYZ", Xform_Op_Kind::Rotate_XYZ},
    {"rotateXZY", Xform_Op_Kind::Rotate_XZY}, {"rotateYXZ", Xform_Op_Kind::Rotate_YXZ},
    {"rotateYZX", Xform_Op_Kind::Rotate_YZX}, {"rotateZXY", Xform_Op_Kind::Rotate_ZXY},
    {"rotateZYX", Xform_Op_Kind::Rotate_ZYX}, {"orient", Xform_Op_Kind::Orient},
    {"transform", Xform_Op_Kind::Transform},
};

// Reduces an attribute name to its operation part and looks that up, case-sensitively.
// "xformOp:translate:pivot" loses its prefix, is cut at the next colon and matches as "translate".
// An "!invert!" marker must be removed beforehand, otherwise the prefix is not recognised and the
// result is Unknown.
Xform_Op_Kind usd_xform_op_kind(std::string_view name) {
    constexpr std::string_view prefix = "xformOp:";
    // The prefix is optional: a bare "translate" gives the same kind.
    if (name.substr(0, prefix.size()) == prefix) name.remove_prefix(prefix.size());
    size_t colon = name.find(':');
    if (colon != std::string_view::npos) name = name.substr(0, colon);
    for (const _Op_Name& op : XFORM_OP_NAMES)
        if (op.name == name) return op.kind;
    return Xform_Op_Kind::Unknown;
}

// Widens a three-component vector of float, double, int or half to f64. `out` is zeroed before the
// tag is looked at, so it holds zeros when the function returns false.
bool _sdf_value_to_vec3d(const Sdf_Value* value, double out[3]) {
    for (int i = 0; i < 3; ++i) out[i] = 0.0;
    switch (value->tag) {
        case Tag::Vec3f:
            for (int i = 0; i < 3; ++i) out[i] = double(value->vec3f.v[i]);
            return true;
        case Tag::Vec3d:
            for (int i = 0; i < 3; ++i) out[i] = value->vec3d.v[i];
            return true;
        case Tag::Vec3i:
            for (int i = 0; i < 3; ++i) out[i] = double(value->vec3i.v[i]);
            return true;
        case Tag::Vec3h:
            for (int i = 0; i < 3; ++i) out[i] = double(half_to_float(value->vec3h.v[i]));
            return true;
        default: return false;
    }
}

// Rotation about one axis (0 = X, 1 = Y, 2 = Z) for row vectors.
static Matrix4d _axis_rotation(uint64_t axis, double degrees) {
    double radians = degrees * (3.14159265358979323846 / 180.0);
    double c = std::cos(radians), s = std::sin(radians);
    Matrix4d r = MATRIX4D_IDENTITY;
    // The signs follow from points being row vectors: a positive angle turns counter-clockwise
    // seen from the tip of the axis. For axis 2 and 90 degrees row 0 becomes (0, 1, 0), so X is
    // carried to Y. An index other than 0, 1 or 2 leaves the identity.
    switch (axis) {
        case 0:
            r.m[1][1] = c, r.m[1][2] = s;
            r.m[2][1] = -s, r.m[2][2] = c;
            break;
        case 1:
            r.m[0][0] = c, r.m[0][2] = -s;
            r.m[2][0] = s, r.m[2][2] = c;
            break;
        case 2:
            r.m[0][0] = c, r.m[0][1] = s;
            r.m[1][0] = -s, r.m[1][1] = c;
            break;
        default: break;
    }
    return r;
}

// `first`, `second` and `third` are axis indices in the order of application, while the angles are
// always given by axis. For the order 2, 1, 0 with angles (10, 20, 30), the 30 degrees about Z are
// applied first, then 20 about Y, then 10 about X.
Matrix4d _euler_matrix4f64(uint64_t first, uint64_t second, uint64_t third, bool inverted, double angle_x,
                           double angle_y, double angle_z) {
    const double angles[3] = {angle_x, angle_y, angle_z};
    // An axis index out of range reads no angle and counts as 0 degrees, which matches
    // `_axis_rotation` returning the identity for it.
    auto angle = [&](uint64_t axis) { return axis < 3 ? angles[axis] : 0.0; };
    if (!inverted) {
        Matrix4d r = matrix4d_multiply(_axis_rotation(first, angle(first)), _axis_rotation(second, angle(second)));
        return matrix4d_multiply(r, _axis_rotation(third, angle(third)));
    }
    // The inverse of a product is the product of the inverses in reverse order, and the inverse of
    // each rotation is its negated angle. This avoids a general matrix inversion.
    Matrix4d r = matrix4d_multiply(_axis_rotation(third, -angle(third)), _axis_rotation(second, -angle(second)));
    return matrix4d_multiply(r, _axis_rotation(first, -angle(first)));
}

// Quaternion (x, y, z, w) as a rotation matrix, normalised first.
static Matrix4d _quaternion_matrix(double x, double y, double z, double w) {
    double n2 = x * x + y * y + z * z + w * w;
    // Written as a negated comparison so that NaN also lands here. A quaternion of almost zero
    // length has no direction to normalise and gives the identity.
    if (!(n2 > 1e-18)) return MATRIX4D_IDENTITY;
    double inv = 1.0 / std::sqrt(n2);
    x *= inv, y *= inv, z *= inv, w *= inv;
    Matrix4d r = MATRIX4D_IDENTITY;
    // Laid out for row vectors, in agreement with `_axis_rotation`: a 90 degree turn about Z has z
    // = w = 0.7071, so `m[0][1]` is 2 * w * z = 1 and `m[0][0]` is 0.
    r.m[0][0] = 1 - 2 * (y * y + z * z), r.m[0][1] = 2 * (x * y + w * z), r.m[0][2] = 2 * (x * z - w * y);
    r.m[1][0] = 2 * (x * y - w * z), r.m[1][1] = 1 - 2 * (x * x + z * z), r.m[1][2] = 2 * (y * z + w * x);
    r.m[2][0] = 2 * (x * z + w * y), r.m[2][1] = 2 * (y * z - w * x), r.m[2][2] = 1 - 2 * (x * x + y * y);
    return r;
}

// Copies the components in storage order, and the caller passes them on as x, y, z, w. `q` is left
// unset when the value is not a quaternion.
static bool _sdf_value_to_quat(const Sdf_Value* value, double q[4]) {
    switch (value->tag) {
        case Tag::Quath:
            for (int i = 0; i < 4; ++i) q[i] = double(half_to_float(value->quath.v[i]));
            return true;
        case Tag::Quatf:
            for (int i = 0; i < 4; ++i) q[i] = double(value->quatf.v[i]);
            return true;
        case Tag::Quatd:
            for (int i = 0; i < 4; ++i) q[i] = value->quatd.v[i];
            return true;
        default: return false;
    }
}

// Drops the success flag on purpose of the identity: a matrix that cannot be inverted acts as no
// transform at all.
static Matrix4d _inverse_or_identity(const Matrix4d& m) { return matrix4d_inverse(m).first; }

// Builds the matrix of one operation, or of its inverse. A value whose type does not fit the kind
// gives the identity, so such an operation has no effect on the product it is multiplied into.
Matrix4d usd_xform_op_matrix(Xform_Op_Kind kind, const Sdf_Value* value, bool inverted) {
    Matrix4d r = MATRIX4D_IDENTITY;
    double v[3];
    double angle = 0.0;
    switch (kind) {
        case Xform_Op_Kind::Translate:
            if (!_sdf_value_to_vec3d(value, v)) return r;
            // With row vectors the translation sits in the bottom row. Its inverse is just the
            // negated offset.
            for (int i = 0; i < 3; ++i) r.m[3][i] = inverted ? -v[i] : v[i];
            return r;
        case Xform_Op_Kind::Scale:
            if (!_sdf_value_to_vec3d(value, v)) return r;
            for (int i = 0; i < 3; ++i) {
                double s = v[i];
                // A factor of practically zero has no reciprocal, so its axis is left unscaled:
                // inverting (2, 0, 4) gives (0.5, 1, 0.25).
                if (inverted) s = std::fabs(s) <= 1e-12 ? 1.0 : 1.0 / s;
                r.m[i][i] = s;
            }
            return r;
        case Xform_Op_Kind::Rotate_X:
        case Xform_Op_Kind::Rotate_Y:
        case Xform_Op_Kind::Rotate_Z:
            if (!_sdf_value_to_f64(value, &angle)) return r;
            // The subtraction turns the kind into an axis index, so Rotate_X, Rotate_Y and
            // Rotate_Z have to stay consecutive in the enum, in this order.
            return _axis_rotation(uint64_t(kind) - uint64_t(Xform_Op_Kind::Rotate_X), inverted ? -angle : angle);
        case Xform_Op_Kind::Rotate_XYZ:
        case Xform_Op_Kind::Rotate_XZY:
        case Xform_Op_Kind::Rotate_YXZ:
        case Xform_Op_Kind::Rotate_YZX:
        case Xform_Op_Kind::Rotate_ZXY:
        case Xform_Op_Kind::Rotate_ZYX: {
            // Axis letters of each three-axis kind, in name order.
            static constexpr uint8_t AXES[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
            if (!_sdf_value_to_vec3d(value, v)) return r;
            // The table is indexed by the distance from Rotate_XYZ, so the enum order of the six
            // kinds must match its rows. Rotate_ZXY is at distance 4 and picks {2, 0, 1}: Z first,
            // then X, then Y.
            const uint8_t* a = AXES[uint64_t(kind) - uint64_t(Xform_Op_Kind::Rotate_XYZ)];
            return _euler_matrix4f64(a[0], a[1], a[2], inverted, v[0], v[1], v[2]);
        }
        case Xform_Op_Kind::Orient: {
            double q[4];
            if (!_sdf_value_to_quat(value, q)) return r;
            r = _quaternion_matrix(q[0], q[1], q[2], q[3]);
            return inverted ? _inverse_or_identity(r) : r;
        }
        case Xform_Op_Kind::Transform:
            // Only a double-precision 4x4 matrix with a non-null pointer is accepted; anything
            // else counts as the identity.
            if (value->tag != Tag::Matrix4d || value->matrix4d == nullptr) return r;
            return inverted ? _inverse_or_identity(*value->matrix4d) : *value->matrix4d;
        case Xform_Op_Kind::Unknown: return r;
    }
    return r;
}

// ---------------------------------------------------------------------------
// Attribute values.

static bool _has_fallback(const Sdf_Value* fallback) { return fallback && fallback->tag != Tag::None; }

// Every successful resolution is packed here, so `ok`, the source and the layer that answered are
// always set together.
static Usd_Resolved_Value _answer(const Sdf_Value& value, Usd_Value_Source source, Sdf_Layer* layer) {
    Usd_Resolved_Value r;
    r.value = value;
    r.source = source;
    r.layer = layer;
    r.ok = true;
    return r;
}

// Nothing answered: the fallback with the root layer, or nothing.
static Usd_Resolved_Value _fallback_rule(Usd_Stage* stage, const Sdf_Value* fallback) {
    if (_has_fallback(fallback)) return _answer(*fallback, Usd_Value_Source::Fallback, stage->root_layer);
    return {};
}

// The answering opinion is a block: the fallback with the blocking layer, or
// the block itself.
static Usd_Resolved_Value _block_rule(const Sdf_Value* fallback, Sdf_Layer* layer) {
    if (_has_fallback(fallback)) return _answer(*fallback, Usd_Value_Source::Fallback, layer);
    // A block without a fallback is still an answer with `ok` set. Callers have to look at the
    // source or the tag to see that it carries no usable value.
    return _answer(sdf_value_value_block({}), Usd_Value_Source::Blocked, layer);
}

// A decoded "default" of one spec answers with `source` (or by the block rule).
static Usd_Resolved_Value _default_answer(const Sdf_Value& value, Usd_Value_Source source, Sdf_Layer* layer,
                                          const Sdf_Value* fallback) {
    if (value.tag == Tag::Value_Block) return _block_rule(fallback, layer);
    return _answer(value, source, layer);
}

// A field that is present but cannot be decoded, or decodes to None, is reported like a missing
// one, so callers move on to the next opinion. A value block does count as found.
static std::pair<Sdf_Value, bool> _decode_field(Sdf_Layer* layer, const Sdf_Spec& spec, Token_Id field) {
    auto [rep, found] = sdf_spec_get_field_rep(layer, spec, field);
    if (!found) return {Sdf_Value{}, false};
    auto [value, ok] = sdf_layer_unpack_value_rep(layer, rep);
    if (!ok || value.tag == Tag::None) return {Sdf_Value{}, false};
    return {value, true};
}

// Resolves a read without a time: only "default" fields are consulted, never time samples, splines
// or clips. The stage's property record is used if there is one; otherwise the property is looked
// up below each of the prim's nodes.
static Usd_Resolved_Value _resolve_default_only(Usd_Stage* stage, const Usd_Prim_Record* prim, Path_Id prim_path,
                                                Token_Id name, const Sdf_Value* fallback) {
    const Token_Id default_field = token_id(Well_Known_Token::Default);
    auto [property_path, interned] = sdf_path_find_property(stage->path_table, prim_path, name);
    Usd_Property_Record* record = nullptr;
    if (interned) record = usd_stage_get_property_by_id(stage, property_path).first;
    if (record) {
        for (const Usd_Property_Node& node : record->spec_nodes) {
            // Skips nodes without a layer and spec indices beyond the layer's table, which would
            // read out of bounds.
            if (!node.layer || node.spec_index >= node.layer->specs.count) continue;
            auto [value, ok] = _decode_field(node.layer, node.layer->specs[node.spec_index], default_field);
            if (ok) return _default_answer(value, Usd_Value_Source::Default, node.layer, fallback);
        }
        // Once a property record exists its spec nodes are the full set of opinions, so the walk
        // over the prim's nodes below is not tried.
        return _fallback_rule(stage, fallback);
    }
    for (const Pcp_Node& node : prim->nodes) {
        if (!node.layer) continue;
        // The property path is built from the node's own path, because a node can sit at a
        // different path in its layer than the prim does on the stage.
        auto [node_property, known] = sdf_path_find_property(stage->path_table, node.path, name);
        if (!known) continue;
        auto [value, ok] = sdf_layer_get_field_value(node.layer, node_property, default_field);
        if (ok && value.tag != Tag::None) return _default_answer(value, Usd_Value_Source::Default, node.layer, fallback);
    }
    return _fallback_rule(stage, fallback);
}

// The format's own time-sample evaluation, for a value not decoded yet.
static std::pair<Sdf_Value, bool> _format_eval_time_samples(Sdf_Layer* layer, Value_Rep rep, double layer_time) {
    // This route works on the packed representation; a value already unpacked is left to the
    // generic evaluation in the caller.
    if (rep.is_unpacked) return {Sdf_Value{}, false};
    // Picks the registry row of the layer's format that has an evaluation function. When none
    // fits, the false result tells the caller to unpack the samples itself.
    for (const Sdf_Format_Info& row : SDF_FORMAT_REGISTRY)
        if (row.kind == layer->format && row.eval_time_samples)
            return row.eval_time_samples(layer, rep, layer_time, common::Src_Loc::current());
    return {Sdf_Value{}, false};
}

// Stage time to a layer's time; a layer with no scale is only shifted.
static double _layer_time(double time, double offset, double scale) {
    // Inverts stage = offset + scale * layer: with offset 10 and scale 2, stage time 30 becomes
    // layer time 10. The branch avoids dividing by a scale of practically zero.
    return std::fabs(scale) <= TIME_EPSILON ? time - offset : (time - offset) / scale;
}

// One layer's opinion of a timed read: time samples, spline and default of the
// property spec when the layer has one, then the value clips anchored at the
// prim path or an ancestor of it in that layer.
struct _Timed_Step {
    // False means that the next weaker layer should be asked. A block counts as answered and ends
    // the search.
    bool answered = false;
    Usd_Resolved_Value value;
};

// The sources are tried in a fixed order and the first one that answers wins, so within one layer
// samples hide the spline, the spline hides the default, and all three hide the value clips.
static _Timed_Step _resolve_timed_in_layer(Usd_Stage* stage, Sdf_Layer* layer, Path_Id site_path, double offset,
                                           double scale, Token_Id name, double time, bool interpolate,
                                           const Sdf_Value* fallback, std::pmr::memory_resource* allocator) {
    const Token_Id samples_field = token_id(Well_Known_Token::Time_Samples);
    const Token_Id spline_field = token_id(Well_Known_Token::Spline);
    const Token_Id default_field = token_id(Well_Known_Token::Default);
    const double layer_time = _layer_time(time, offset, scale);
    auto answer = [](Usd_Resolved_Value v) { return _Timed_Step{true, v}; };

    auto [property_path, known] = sdf_path_find_property(stage->path_table, site_path, name);
    std::pair<Sdf_Spec, bool> spec{};
    if (known) spec = sdf_layer_get_spec(layer, property_path);
    // A spec of another type, such as a relationship, has no timed value; only the clips are tried
    // for it.
    if (spec.second && spec.first.spec_type == Spec_Type::Attribute) {
        // Time samples.
        auto [samples_rep, has_samples] = sdf_spec_get_field_rep(layer, spec.first, samples_field);
        if (has_samples) {
            // The format's own evaluation goes first, since it can answer from the packed data
            // without unpacking the whole table.
            auto [hooked, hook_answered] = _format_eval_time_samples(layer, samples_rep, layer_time);
            if (hook_answered) return answer(_answer(hooked, Usd_Value_Source::Time_Samples, layer));
            auto [samples, ok] = sdf_layer_unpack_value_rep(layer, samples_rep);
            // Samples that fail to unpack or hold no times are treated as absent, and the search
            // goes on with the spline.
            if (ok && samples.tag == Tag::Time_Samples && samples.time_samples &&
                samples.time_samples->times.count > 0) {
                Time_Sample_Result r =
                    usd_evaluate_time_samples(layer, samples.time_samples, interpolate, allocator, layer_time);
                // A block ends the search here instead of uncovering the spline or default beneath
                // it. A sample that could not be read has no `ok` and does fall through to them.
                if (r.ok && r.blocked) return answer(_block_rule(fallback, layer));
                if (r.ok) return answer(_answer(r.value, Usd_Value_Source::Time_Samples, layer));
            }
        }
        // Spline.
        auto [spline, has_spline] = _decode_field(layer, spec.first, spline_field);
        // A spline without knots gives no value and is passed over in favour of the default.
        if (has_spline && spline.tag == Tag::Spline && spline.spline && spline.spline->knots.count > 0) {
            Spline_Result r = usd_evaluate_spline(spline.spline, layer_time, interpolate);
            if (r.ok && r.blocked) return answer(_block_rule(fallback, layer));
            if (r.ok)
                return answer(_answer(_convert_spline_f64_to_sdf_value(spline.spline->data_type, r.value),
                                      Usd_Value_Source::Spline, layer));
        }
        // Default.
        auto [value, has_default] = _decode_field(layer, spec.first, default_field);
        // The separate source tells a default found during a timed read from one found by a read
        // without a time.
        if (has_default) return answer(_default_answer(value, Usd_Value_Source::Default_At_Time, layer, fallback));
    }
    // Value clips anchored here or on an ancestor.
    auto [clip_value, clip_found] =
        _usd_try_resolve_value_clips_at_node(stage, layer, site_path, name, layer_time, interpolate, allocator);
    if (clip_found) return answer(_answer(clip_value, Usd_Value_Source::Value_Clips, layer));
    return {};
}

// Walks the prim's sites strongest first and, within each, the layers of its
// layer stack strongest first. A layer without a spec at the prim still has its
// say through value clips: clips authored on an ancestor apply to the whole
// namespace below it, also to children that only a reference or payload brings
// (that layer has no spec of its own at the child's path).
static Usd_Resolved_Value _resolve_timed(Usd_Stage* stage, const Usd_Prim_Record* prim, Token_Id name, double time,
                                         bool interpolate, const Sdf_Value* fallback,
                                         std::pmr::memory_resource* allocator) {
    // Nodes are made from the sites in this order, one per layer with a spec,
    // so the next node is the one of (site, layer) whenever that layer has a
    // spec. The nodes themselves carry the times used.
    uint64_t next = 0;
    auto node_step = [&](const Pcp_Node& node) {
        return _resolve_timed_in_layer(stage, node.layer, node.path, node.offset, node.scale, name, time, interpolate,
                                       fallback, allocator);
    };
    // `next` moves forward only when the node at that position belongs to the current site and
    // layer, so the walk and the node list stay in step without a search.
    for (const Pcp_Site& site : prim->sites) {
        if (site.inert || !site.layer_stack) continue;
        for (const Pcp_Layer_Stack_Entry& entry : site.layer_stack->layers) {
            if (!entry.layer) continue;
            // For a layer without a node the time mapping is composed from site and entry. With
            // site offset 10 and scale 2, entry offset 5 and scale 3, the result is offset 10 + 2
            // * 5 = 20 and scale 6, so stage time 32 maps to layer time 2.
            _Timed_Step step;
            // Both the layer and the path are compared, because the same layer may occur under
            // more than one site.
            if (next < prim->nodes.count && prim->nodes[next].layer == entry.layer &&
                prim->nodes[next].path == site.path) {
                step = node_step(prim->nodes[next++]);
            } else if (!sdf_layer_get_spec(entry.layer, site.path).second) {
                // No spec here: only clips on an ancestor can speak.
                auto [clip_value, clip_found] = _usd_try_resolve_value_clips_at_node(
                    stage, entry.layer, site.path, name,
                    _layer_time(time, site.offset + site.scale * entry.offset, site.scale * entry.scale),
                    interpolate, allocator);
                if (clip_found) step = {true, _answer(clip_value, Usd_Value_Source::Value_Clips, entry.layer)};
            }
            // Sites and layers come strongest first, so the first answer is final and weaker ones
            // are not evaluated.
            if (step.answered) return step.value;
        }
    }
    // Nodes the walk did not meet in order still answer, weakest last.
    for (; next < prim->nodes.count; ++next) {
        if (!prim->nodes[next].layer) continue;
        _Timed_Step step = node_step(prim->nodes[next]);
        if (step.answered) return step.value;
    }
    return _fallback_rule(stage, fallback);
}

// Main entry for attribute reads. A NaN time asks for the default value, any other time goes
// through samples, splines, defaults and clips. Values blended between samples may live in
// `allocator`, so the result must not outlive it.
Usd_Resolved_Value usd_resolve_attribute_with_layer_by_id(Usd_Stage* stage, Path_Id prim, Token_Id name,
                                                          double time, bool interpolate, const Sdf_Value* fallback,
                                                          std::pmr::memory_resource* allocator) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    // An empty prim path or a zero name is an invalid request and gets no answer, not even the
    // fallback. A valid path without a prim on the stage, by contrast, does get the fallback.
    if (prim == PATH_EMPTY || name == 0) return {};
    auto [record, found] = usd_stage_get_prim_by_id(stage, prim);
    if (!found || !record) return _fallback_rule(stage, fallback);
    // NaN has to be sorted out before any time arithmetic, since all ordered comparisons with it
    // are false and the sample search could not place it.
    if (std::isnan(time)) return _resolve_default_only(stage, record, prim, name, fallback);
    return _resolve_timed(stage, record, name, time, interpolate, fallback, allocator);
}

// ---------------------------------------------------------------------------
// Metadata.

// Gathers the opinions of `field` at (layer, path) pairs, strongest first, and
// combines them. Scratch lives in a temporary scope unless the caller's
// allocator is the temporary allocator itself (then the scope would release
// the answer).
template <typename Node>
static std::pair<Sdf_Value, bool> _gather_and_combine(Slice<Node> nodes, Token_Id field,
                                                      std::pmr::memory_resource* allocator) {
    if (nodes.count == 0) return {Sdf_Value{}, false};
    std::optional<common::Temp_Scope> scope;
    // The scope is kept in an optional so that it opens only when needed, yet lasts to the end of
    // the function, as long as `opinions` is read.
    if (allocator != common::temp_allocator()) scope.emplace();
    std::pmr::memory_resource* scratch = common::temp_allocator();
    // Room for one opinion per node is the upper limit; `count` tracks how many slots are really
    // constructed.
    auto* opinions = static_cast<Sdf_Value*>(scratch->allocate(sizeof(Sdf_Value) * nodes.count, alignof(Sdf_Value)));
    uint64_t count = 0;
    for (const Node& node : nodes) {
        if (!node.layer) continue;
        auto [value, ok] = sdf_layer_get_field_value(node.layer, node.path, field);
        // Missing, unreadable and None values leave no gap, so slot 0 is the strongest opinion
        // that really exists, which is what `_combine_metadata_opinions` takes as its base.
        if (ok && value.tag != Tag::None) new (&opinions[count++]) Sdf_Value(value);
    }
    if (count == 0) return {Sdf_Value{}, false};
    // The combined value is allocated from the caller's allocator and not from scratch, because
    // the temporary scope ends on return.
    return {_combine_metadata_opinions(opinions, count, allocator), true};
}

std::pair<Sdf_Value, bool> _resolve_metadata_across_prim_nodes(Slice<Pcp_Node> nodes, Token_Id field,
                                                               std::pmr::memory_resource* allocator) {
    return _gather_and_combine(nodes, field, allocator);
}

// Resolves one metadata field of a prim. The stage root is answered by the root layer, a few
// fields come straight from the prim record, and the rest is combined from the opinions of the
// prim's nodes.
std::pair<Sdf_Value, bool> usd_resolve_prim_metadata_by_id(Usd_Stage* stage, Path_Id prim, Token_Id field,
                                                           std::pmr::memory_resource* allocator) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    if (prim == PATH_EMPTY || field == 0) return {Sdf_Value{}, false};
    if (prim == PATH_ABSOLUTE_ROOT) {
        // The stage's own metadata: the root layer alone, not its sublayers.
        if (!stage->root_layer) return {Sdf_Value{}, false};
        auto [spec, found] = sdf_layer_get_spec(stage->root_layer, PATH_ABSOLUTE_ROOT);
        if (!found) return {Sdf_Value{}, false};
        return _decode_field(stage->root_layer, spec, field);
    }
    auto [record, found] = usd_stage_get_prim_by_id(stage, prim);
    if (!found || !record) return {Sdf_Value{}, false};
    // These three fields are read from the record, so the answer agrees with the state the stage
    // itself uses and is always found, even where no layer authored the field. Note that
    // "instanceable" reports the record's `is_instance`.
    if (field == token_id(Well_Known_Token::Specifier)) return {sdf_value_specifier(record->specifier), true};
    if (field == token_id(Well_Known_Token::Active)) return {sdf_value_b(record->active), true};
    if (field == token_id(Well_Known_Token::Instanceable)) return {sdf_value_b(record->is_instance), true};
    return _resolve_metadata_across_prim_nodes(record->nodes, field, allocator);
}

// Works like the prim version, but on the property's record and its spec nodes.
std::pair<Sdf_Value, bool> usd_resolve_property_metadata_by_id(Usd_Stage* stage, Path_Id property, Token_Id field,
                                                               std::pmr::memory_resource* allocator) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    if (property == PATH_EMPTY || field == 0) return {Sdf_Value{}, false};
    auto [record, found] = usd_stage_get_property_by_id(stage, property);
    if (!found || !record) return {Sdf_Value{}, false};
    // A record without a type name does not end the search here: the field is then gathered from
    // the spec nodes like ordinary metadata.
    if (field == token_id(Well_Known_Token::Type_Name) && record->type_name != 0)
        return {sdf_value_token(record->type_name), true};
    if (field == token_id(Well_Known_Token::Variability)) return {sdf_value_variability(record->variability), true};
    if (field == token_id(Well_Known_Token::Custom)) return {sdf_value_b(record->custom), true};
    return _gather_and_combine(record->spec_nodes, field, allocator);
}

// ---------------------------------------------------------------------------
// Transforms.

Usd_Local_Transform usd_compute_local_transform(Usd_Stage* stage, Path_Id prim, double time) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    Usd_Local_Transform out;
    auto [record, found] = usd_stage_get_prim_by_id(stage, prim);
    // A prim that is not on the stage gives the default-constructed result, not an error.
    if (!found || !record) return out;

    // Default-time answers live in layer memory; values blended between time
    // samples come from the scratch region, which ends with this call.
    common::Temp_Scope scope;
    std::pmr::memory_resource* scratch = scope.allocator();
    // The order is a token array, which cannot be blended, so it is read without interpolation and
    // holds between samples.
    Usd_Resolved_Value order = usd_resolve_attribute_with_layer_by_id(
        stage, prim, token_id(Well_Known_Token::Xform_Op_Order), time, false, nullptr, scratch);
    // Only operations listed in the order take part. Without a non-empty order, operation
    // attributes on the prim have no effect.
    if (!order.ok || order.value.tag != Tag::Token_Array || order.value.token_array.count == 0) return out;

    constexpr std::string_view invert_prefix = "!invert!";
    Matrix4d local = MATRIX4D_IDENTITY;
    for (Token_Id entry : order.value.token_array) {
        // A reset discards what the entries before it contributed and records in `resets` that the
        // parents' transforms must be left out; entries after it still count.
        if (entry == token_id(Well_Known_Token::Reset_Xform_Stack)) {
            local = MATRIX4D_IDENTITY;
            out.resets = true;
            continue;
        }
        std::string_view text = token_to_string(stage->token_pool, entry);
        if (text.empty()) continue;
        bool inverted = false;
        // The marker belongs to the entry and not to the attribute:
        // "!invert!xformOp:translate:pivot" reads "xformOp:translate:pivot" and uses the inverse
        // of its matrix.
        if (text.substr(0, invert_prefix.size()) == invert_prefix) {
            inverted = true;
            text.remove_prefix(invert_prefix.size());
        }
        auto [attribute, known] = token_find(stage->token_pool, text);
        // An entry whose attribute name is unknown to the token pool, or whose attribute has no
        // value, is skipped and the other operations still apply.
        if (!known) continue;
        Usd_Resolved_Value value =
            usd_resolve_attribute_with_layer_by_id(stage, prim, attribute, time, true, nullptr, scratch);
        if (!value.ok) continue;
        // A blocked attribute arrives here with `ok` set, but its tag fits no operation, so its
        // matrix is the identity.
        Matrix4d m = usd_xform_op_matrix(usd_xform_op_kind(text), &value.value, inverted);
        // Each new matrix goes on the left, so the last entry acts on a point first. For the order
        // translate, rotateZ the result is R * T: the point is rotated, then moved.
        local = matrix4d_multiply(m, local);
    }
    // The matrix is stored by value, so nothing in the result refers to the scratch memory
    // released on return.
    out.matrix = local;
    return out;
}

// Accumulates local transforms from the prim upwards in f64 and narrows once at the end, which
// limits rounding for scenes far from the origin. An empty path or the absolute root gives the
// identity, still followed by `post`.
Matrix4f usd_compute_scene_world_transform_f32(Usd_Stage* stage, Path_Id prim, const Matrix4f* post, double time) {
    LMK_ASSERT(stage != nullptr, "Usd_Stage pointer is nil");
    Matrix4d world = MATRIX4D_IDENTITY;
    if (prim != PATH_EMPTY && prim != PATH_ABSOLUTE_ROOT) {
        LMK_ASSERT(stage->path_table != nullptr, "Sdf_Path_Table pointer is nil");
        // Every ancestor up to "/" or the nearest reset; each level's local
        // transform is computed once per call.
        for (Path_Id level = prim; level != PATH_EMPTY && level != PATH_ABSOLUTE_ROOT;) {
            Usd_Local_Transform local = usd_compute_local_transform(stage, level, time);
            // The parent's matrix is multiplied on the right, so a point passes through the prim's
            // own transform first and then through each ancestor's.
            world = matrix4d_multiply(world, local.matrix);
            // The test comes after the multiplication: the level that resets still contributes its
            // own transform, and only the levels above it are left out.
            if (local.resets) break;
            level = sdf_path_get_parent(stage->path_table, level);
        }
    }
    Matrix4f w;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) w.m[r][c] = float(world.m[r][c]);
    // `post` is optional and takes effect after the world transform, for instance to change the
    // axis convention; this last product is done in f32.
    return post ? matrix4f_multiply(w, *post) : w;
}

}  // namespace usd
