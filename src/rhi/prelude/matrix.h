#pragma once
// Matrix types of the shading dialect (part of the prelude: include
// "rhi/prelude/prelude.h"). matrix<T, C, R> has C columns of vec<T, R>,
// column-major: m[c] is column c and m[c][r] row r of it (float4x4 is 64 bytes,
// aligned 16; float3x3 holds three 16-byte float3 columns). m * v treats v as a
// column vector, v * m as a row vector.

#include "rhi/prelude/maths.h"

namespace metal {

template <class T, int C, int R>
struct matrix {
    using column_type = vec<T, R>;
    column_type columns[C];

    matrix() = default;
    // Diagonal matrix with s on the diagonal.
    explicit matrix(T s) {
        for (int c = 0; c < C; ++c)
            for (int r = 0; r < R; ++r) columns[c].d_[r] = c == r ? s : T(0);
    }
    // From C columns (vectors, packed vectors or swizzles).
    template <class... V>
        requires(sizeof...(V) == C && C > 1)
    matrix(const V&... cols) : columns{column_type(cols)...} {}
    // From C x R scalars, column by column.
    template <class... S>
        requires(sizeof...(S) == C * R && C * R > C)
    matrix(S... scalars) {
        T values[C * R] = {T(scalars)...};
        for (int c = 0; c < C; ++c)
            for (int r = 0; r < R; ++r) columns[c].d_[r] = values[c * R + r];
    }

    column_type& operator[](int c) { return columns[c]; }
    const column_type& operator[](int c) const { return columns[c]; }
    column_type& operator[](unsigned c) { return columns[c]; }
    const column_type& operator[](unsigned c) const { return columns[c]; }

    friend vec<T, R> operator*(const matrix& m, const vec<T, C>& v) {
        vec<T, R> out(T(0));
        for (int c = 0; c < C; ++c) out = out + m.columns[c] * v.d_[c];
        return out;
    }
    friend vec<T, C> operator*(const vec<T, R>& v, const matrix& m) {
        vec<T, C> out;
        for (int c = 0; c < C; ++c) out.d_[c] = dot(v, m.columns[c]);
        return out;
    }
    template <int K>
    friend matrix<T, K, R> operator*(const matrix& a, const matrix<T, K, C>& b) {
        matrix<T, K, R> out;
        for (int k = 0; k < K; ++k) out.columns[k] = a * b.columns[k];
        return out;
    }
    friend matrix operator*(const matrix& m, T s) {
        matrix out;
        for (int c = 0; c < C; ++c) out.columns[c] = m.columns[c] * s;
        return out;
    }
    friend matrix operator*(T s, const matrix& m) { return m * s; }
    friend matrix operator+(const matrix& a, const matrix& b) {
        matrix out;
        for (int c = 0; c < C; ++c) out.columns[c] = a.columns[c] + b.columns[c];
        return out;
    }
    friend matrix operator-(const matrix& a, const matrix& b) {
        matrix out;
        for (int c = 0; c < C; ++c) out.columns[c] = a.columns[c] - b.columns[c];
        return out;
    }
    friend matrix<T, R, C> transpose(const matrix& m) {
        matrix<T, R, C> out;
        for (int c = 0; c < C; ++c)
            for (int r = 0; r < R; ++r) out.columns[r].d_[c] = m.columns[c].d_[r];
        return out;
    }
};

#define LMK_MATRIX_TYPES(T, name)           \
    typedef matrix<T, 2, 2> name##2x2;      \
    typedef matrix<T, 2, 3> name##2x3;      \
    typedef matrix<T, 2, 4> name##2x4;      \
    typedef matrix<T, 3, 2> name##3x2;      \
    typedef matrix<T, 3, 3> name##3x3;      \
    typedef matrix<T, 3, 4> name##3x4;      \
    typedef matrix<T, 4, 2> name##4x2;      \
    typedef matrix<T, 4, 3> name##4x3;      \
    typedef matrix<T, 4, 4> name##4x4;
LMK_MATRIX_TYPES(float, float)
LMK_MATRIX_TYPES(half, half)
#undef LMK_MATRIX_TYPES

static_assert(sizeof(float4x4) == 64 && alignof(float4x4) == 16, "float4x4 layout");
static_assert(sizeof(float3x3) == 48 && alignof(float3x3) == 16, "float3x3 layout");
static_assert(sizeof(float2x2) == 16 && alignof(float2x2) == 8, "float2x2 layout");

inline float determinant(const float2x2& m) { return m[0].x * m[1].y - m[1].x * m[0].y; }
inline float determinant(const float3x3& m) { return dot(m[0], cross(m[1], m[2])); }
inline float determinant(const float4x4& m) {
    // Expansion by 2x2 minors of the first two and last two rows.
    float s0 = m[0].x * m[1].y - m[1].x * m[0].y;
    float s1 = m[0].x * m[2].y - m[2].x * m[0].y;
    float s2 = m[0].x * m[3].y - m[3].x * m[0].y;
    float s3 = m[1].x * m[2].y - m[2].x * m[1].y;
    float s4 = m[1].x * m[3].y - m[3].x * m[1].y;
    float s5 = m[2].x * m[3].y - m[3].x * m[2].y;
    float c5 = m[2].z * m[3].w - m[3].z * m[2].w;
    float c4 = m[1].z * m[3].w - m[3].z * m[1].w;
    float c3 = m[1].z * m[2].w - m[2].z * m[1].w;
    float c2 = m[0].z * m[3].w - m[3].z * m[0].w;
    float c1 = m[0].z * m[2].w - m[2].z * m[0].w;
    float c0 = m[0].z * m[1].w - m[1].z * m[0].w;
    return s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0;
}

}  // namespace metal
