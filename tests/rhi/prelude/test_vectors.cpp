// Vector and matrix behaviour of the dialect: swizzles, packed/aligned mixing,
// component-wise operators and relational results.
#include <gtest/gtest.h>

#include "rhi/prelude/prelude.h"

namespace {

// The overload is picked by the number of expected values, so a swizzle or packed vector passed
// here first converts to the aligned vector of that width. Lanes are compared with EXPECT_EQ,
// without tolerance, so callers need results that are exact in float. A failure reports a line in
// this helper, not the line of the call.
void expect_vec(const float4& v, float x, float y, float z, float w) {
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.z, z);
    EXPECT_EQ(v.w, w);
}
void expect_vec(const float3& v, float x, float y, float z) {
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
    EXPECT_EQ(v.z, z);
}
void expect_vec(const float2& v, float x, float y) {
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.y, y);
}

}  // namespace

TEST(prelude_vectors, swizzle_reads) {
    float4 v(1.0f, 2.0f, 3.0f, 4.0f);
    expect_vec(v.xy, 1.0f, 2.0f);
    expect_vec(v.wzyx, 4.0f, 3.0f, 2.0f, 1.0f);
    expect_vec(v.zzz, 3.0f, 3.0f, 3.0f);
    expect_vec(v.bgr, 3.0f, 2.0f, 1.0f);
    expect_vec(v.xxyy, 1.0f, 1.0f, 2.0f, 2.0f);
    EXPECT_EQ(v.a, 4.0f);
    EXPECT_EQ(v[2], 3.0f);
    float2 t(5.0f, 6.0f);
    // A swizzle may be wider than its source: two lanes supply three here and four below, by
    // repetition.
    expect_vec(t.yxy, 6.0f, 5.0f, 6.0f);
    expect_vec(t.yxyx, 6.0f, 5.0f, 6.0f, 5.0f);
    packed_float3 p(7.0f, 8.0f, 9.0f);
    expect_vec(p.zx, 9.0f, 7.0f);
}

TEST(prelude_vectors, swizzle_writes_touch_only_their_lanes) {
    float4 v(1.0f, 2.0f, 3.0f, 4.0f);
    v.xz = float2(10.0f, 30.0f);
    expect_vec(v, 10.0f, 2.0f, 30.0f, 4.0f);
    // Both lanes on the right have to be read before either is written. With x = 10 and w = 4,
    // writing w first and then reading it back for x would leave 10 in both.
    v.wx = v.xw;  // swap through a swizzle of the same vector
    expect_vec(v, 4.0f, 2.0f, 30.0f, 10.0f);

    // Assigning a swizzle of the same lanes from another vector copies only those
    // lanes (not the whole storage the swizzle overlays).
    float4 a(1.0f, 2.0f, 3.0f, 4.0f);
    float4 b(5.0f, 6.0f, 7.0f, 8.0f);
    a.xy = b.xy;
    expect_vec(a, 5.0f, 6.0f, 3.0f, 4.0f);

    // A scalar is spread over the named lanes only, so w keeps its 4.
    a.rgb = 0.5f;
    expect_vec(a, 0.5f, 0.5f, 0.5f, 4.0f);
    a.yzw += float3(1.0f, 2.0f, 3.0f);
    expect_vec(a, 0.5f, 1.5f, 2.5f, 7.0f);
    a.xy *= 2.0f;
    expect_vec(a, 1.0f, 3.0f, 2.5f, 7.0f);
    a.z = 9.0f;
    a[3] = 11.0f;
    expect_vec(a, 1.0f, 3.0f, 9.0f, 11.0f);

    packed_float3 p(1.0f, 2.0f, 3.0f);
    // Values go to lanes in the order the swizzle names them: 20 lands in z and 30 in y.
    p.zy = float2(20.0f, 30.0f);
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(p.y, 30.0f);
    EXPECT_EQ(p.z, 20.0f);
}

TEST(prelude_vectors, packed_and_aligned_mix) {
    packed_float3 p(1.0f, 2.0f, 3.0f);
    float3 a(4.0f, 5.0f, 6.0f);
    expect_vec(p + a, 5.0f, 7.0f, 9.0f);
    expect_vec(a - p, 3.0f, 3.0f, 3.0f);
    expect_vec(p * p, 1.0f, 4.0f, 9.0f);
    expect_vec(p * 2.0f, 2.0f, 4.0f, 6.0f);
    expect_vec(2.0f / float3(p), 2.0f, 1.0f, 2.0f / 3.0f);
    EXPECT_EQ(dot(p, a), 32.0f);
    EXPECT_EQ(dot(p, p), 14.0f);
    expect_vec(cross(p, a), -3.0f, 6.0f, -3.0f);
    // a.zyx is (6, 5, 4), larger than p in each lane, so the result shows that the swizzle was
    // reordered before the comparison.
    expect_vec(max(p, a.zyx), 6.0f, 5.0f, 4.0f);
    expect_vec(float4(p, 1.0f), 1.0f, 2.0f, 3.0f, 1.0f);
    expect_vec(float4(a.xy, p.yz), 4.0f, 5.0f, 2.0f, 3.0f);
    expect_vec(p.xy + a.yz, 6.0f, 8.0f);

    // Writes through both directions of the conversion.
    packed_float3 q = a;
    q += p;
    expect_vec(q, 5.0f, 7.0f, 9.0f);
    float3 r = q;
    expect_vec(r, 5.0f, 7.0f, 9.0f);
    q = a.zyx;  // a swizzle assigned to a packed vector
    expect_vec(q, 6.0f, 5.0f, 4.0f);
    q = 0.0f;
    expect_vec(q, 0.0f, 0.0f, 0.0f);
    // An int literal is converted to the element type and then spread over the lanes, as 0.0f is
    // above.
    q = 1;
    expect_vec(q, 1.0f, 1.0f, 1.0f);
    r = p;
    expect_vec(r, 1.0f, 2.0f, 3.0f);
    packed_float4 storage[2] = {};
    storage[1] = float4(1.0f, 2.0f, 3.0f, 4.0f) * 0.5f;
    expect_vec(storage[1].xyz + float3(1.0f), 1.5f, 2.0f, 2.5f);
}

TEST(prelude_vectors, operators_and_conversions) {
    int3 i(7, -8, 9);
    int3 j = i / 2;
    // Integer division and remainder work per lane and truncate toward zero: 7 / 2 is 3 and -8 / 2
    // is -4.
    EXPECT_TRUE(all(j == int3(3, -4, 4)));
    EXPECT_TRUE(all(i % 4 == int3(3, 0, 1)));
    uint4 u(1u, 2u, 4u, 8u);
    EXPECT_TRUE(all((u << 1u) == uint4(2u, 4u, 8u, 16u)));
    EXPECT_TRUE(all((u & 6u) == uint4(0u, 2u, 4u, 0u)));
    // Shift counts wrap at the lane width.
    EXPECT_TRUE(all((u << uint4(32u, 33u, 31u, 0u)) == uint4(1u, 4u, 0u, 8u)));
    // Right shift of a signed lane keeps the sign, so -8 >> 1 is -4.
    EXPECT_TRUE(all((int2(-8, 8) >> 1) == int2(-4, 4)));
    size_t lane = 3;
    EXPECT_EQ(u[lane], 8u);
    EXPECT_TRUE(all((~uint2(0u)) == uint2(0xFFFFFFFFu)));
    EXPECT_TRUE(all(-float2(1.0f, -2.0f) == float2(-1.0f, 2.0f)));

    // Conversions between element types are explicit and truncate like casts.
    float3 f(1.75f, -1.75f, 300.5f);
    int3 t = int3(f);
    EXPECT_TRUE(all(t == int3(1, -1, 300)));
    float3 back = float3(t);
    expect_vec(back, 1.0f, -1.0f, 300.0f);
    // 65504 is the largest finite half, and all four values are exact in that format, so the round
    // trip can be compared without tolerance.
    half4 h = half4(float4(0.5f, 1.0f, 2.0f, 65504.0f));
    float4 hf = float4(h);
    expect_vec(hf, 0.5f, 1.0f, 2.0f, 65504.0f);
    // Narrowing keeps the low eight bits and does not saturate: 256 becomes 0 while 255 still
    // fits.
    uchar4 c = uchar4(uint4(1u, 2u, 255u, 256u));
    EXPECT_EQ(int(c.w), 0);
    EXPECT_EQ(int(c.z), 255);

    // Conversions of swizzles and packed vectors of another element type.
    uint3 gid(3u, 4u, 5u);
    float2 centre = float2(gid.xy) + 0.5f;
    expect_vec(centre, 3.5f, 4.5f);
    // The swizzle is applied first, giving (-2.5, 1.5), and truncation toward zero then yields
    // (-2, 1), not (-3, 1).
    int2 cell = int2(float4(1.5f, -2.5f, 0.0f, 0.0f).yx);
    EXPECT_TRUE(all(cell == int2(-2, 1)));
    expect_vec(float3(packed_uint3(1u, 2u, 3u)), 1.0f, 2.0f, 3.0f);

    float3 zero{};
    expect_vec(zero, 0.0f, 0.0f, 0.0f);
    float3 s = 2.0f;
    expect_vec(s, 2.0f, 2.0f, 2.0f);
}

TEST(prelude_vectors, comparisons_give_bool_vectors) {
    float4 a(1.0f, 2.0f, 3.0f, 4.0f);
    float4 b(4.0f, 2.0f, 1.0f, __builtin_nanf(""));
    bool4 lt = a < b;
    EXPECT_TRUE(lt.x);
    EXPECT_FALSE(lt.y);
    EXPECT_FALSE(lt.z);
    EXPECT_FALSE(lt.w);  // NaN compares false
    EXPECT_TRUE(any(a == b));
    EXPECT_FALSE(all(a == b));
    // In the NaN lane != is true and == is false, so the lane-wise || holds in all four lanes.
    EXPECT_TRUE(all(a != b || a == b));
    EXPECT_FALSE(all(a <= b || a > b));  // the NaN lane is neither
    EXPECT_TRUE(all((a <= b) == bool4(true, true, false, false)));
    EXPECT_TRUE(all(!(a > 2.0f) == bool4(true, true, false, false)));
    EXPECT_TRUE(any(isnan(b)));
    EXPECT_FALSE(any(isnan(a)));
    // The comparison is strict, so the last lane, 2 > 2, is false.
    bool3 m = packed_float3(1.0f, 5.0f, 2.0f) > float3(2.0f);
    EXPECT_TRUE(all(m == bool3(false, true, false)));
    EXPECT_TRUE(all((m && bool3(true)) == m));
    EXPECT_TRUE(all((m || bool3(true, false, false)) == bool3(true, true, false)));
}

TEST(prelude_vectors, select_picks_per_lane) {
    float4 a(1.0f, 2.0f, 3.0f, 4.0f);
    float4 b(5.0f, 6.0f, 7.0f, 8.0f);
    // A true lane takes the second argument and a false lane the first.
    expect_vec(select(a, b, bool4(true, false, true, false)), 5.0f, 2.0f, 7.0f, 4.0f);
    expect_vec(select(a, b, a > 2.5f), 1.0f, 2.0f, 7.0f, 8.0f);
    // A single bool decides for the whole vector.
    expect_vec(select(a.xyz, b.xyz, true), 5.0f, 6.0f, 7.0f);
    EXPECT_EQ(select(1.0f, 2.0f, false), 1.0f);
    EXPECT_EQ(select(1u, 2u, true), 2u);
    EXPECT_TRUE(all(select(int2(1, 2), int2(3, 4), bool2(false, true)) == int2(1, 4)));
}

TEST(prelude_vectors, matrices) {
    // Columns (1,2), (3,4): the matrix [[1 3] [2 4]].
    float2x2 m(float2(1.0f, 2.0f), float2(3.0f, 4.0f));
    expect_vec(m * float2(1.0f, 1.0f), 4.0f, 6.0f);
    // With the vector on the left, each result lane is its dot product with one column: 1 + 2 = 3
    // and 3 + 4 = 7.
    expect_vec(float2(1.0f, 1.0f) * m, 3.0f, 7.0f);
    EXPECT_EQ(determinant(m), -2.0f);
    float2x2 mt = transpose(m);
    expect_vec(mt[0], 1.0f, 3.0f);
    float2x2 mm = m * m;
    // Column 0 of the product is m times its own first column: 1 * (1, 2) + 2 * (3, 4) = (7, 10).
    expect_vec(mm[0], 7.0f, 10.0f);
    expect_vec(mm[1], 15.0f, 22.0f);

    // A single scalar fills the diagonal, giving the identity. Replacing column 3 makes it a
    // translation, which moves the point with w = 1 and leaves the direction with w = 0 unchanged.
    float4x4 tr(1.0f);
    tr[3] = float4(10.0f, 20.0f, 30.0f, 1.0f);
    expect_vec(tr * float4(1.0f, 2.0f, 3.0f, 1.0f), 11.0f, 22.0f, 33.0f, 1.0f);
    expect_vec((tr * float4(packed_float3(1.0f, 2.0f, 3.0f), 0.0f)).xyz, 1.0f, 2.0f, 3.0f);
    float4x4 scale(2.0f);
    EXPECT_EQ(determinant(scale), 16.0f);
    EXPECT_EQ(determinant(tr * scale), 16.0f);
    // Exchanging two columns of the identity flips the sign of the determinant, which a product of
    // the diagonal alone would miss.
    float4x4 swap(float4(0, 1, 0, 0), float4(1, 0, 0, 0), float4(0, 0, 1, 0), float4(0, 0, 0, 1));
    EXPECT_EQ(determinant(swap), -1.0f);

    float3x3 r3(float3(0.0f, 1.0f, 0.0f), float3(-1.0f, 0.0f, 0.0f), float3(0.0f, 0.0f, 1.0f));
    expect_vec(r3 * float3(1.0f, 0.0f, 0.0f), 0.0f, 1.0f, 0.0f);
    EXPECT_EQ(determinant(r3), 1.0f);
    // Nine scalars fill the matrix column by column, so the last three form elements[2]. The
    // determinant is 2 + 16 - 21 = -3; a last element of 9 would make it zero.
    float3x3 elements(1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f, 10.0f);
    expect_vec(elements[2], 7.0f, 8.0f, 10.0f);
    EXPECT_FLOAT_EQ(determinant(elements), -3.0f);
}
