// Sizes and alignments of every dialect type: records shared with the host
// depend on them byte for byte.
#include <gtest/gtest.h>

#include <cstddef>

#include "rhi/prelude/prelude.h"

#define LMK_LAYOUT(T, size, align) \
    static_assert(sizeof(T) == (size), #T " size"); \
    static_assert(alignof(T) == (align), #T " alignment");

// Scalars.
LMK_LAYOUT(half, 2, 2)
LMK_LAYOUT(uint, 4, 4)
LMK_LAYOUT(ushort, 2, 2)
LMK_LAYOUT(uchar, 1, 1)
LMK_LAYOUT(ulong, 8, 8)

// Aligned vectors: three-component vectors take the room of four.
LMK_LAYOUT(float2, 8, 8)
LMK_LAYOUT(float3, 16, 16)
LMK_LAYOUT(float4, 16, 16)
LMK_LAYOUT(half2, 4, 4)
LMK_LAYOUT(half3, 8, 8)
LMK_LAYOUT(half4, 8, 8)
LMK_LAYOUT(int2, 8, 8)
LMK_LAYOUT(int3, 16, 16)
LMK_LAYOUT(int4, 16, 16)
LMK_LAYOUT(uint2, 8, 8)
LMK_LAYOUT(uint3, 16, 16)
LMK_LAYOUT(uint4, 16, 16)
LMK_LAYOUT(short2, 4, 4)
LMK_LAYOUT(short3, 8, 8)
LMK_LAYOUT(short4, 8, 8)
LMK_LAYOUT(ushort2, 4, 4)
LMK_LAYOUT(ushort3, 8, 8)
LMK_LAYOUT(ushort4, 8, 8)
LMK_LAYOUT(char2, 2, 2)
LMK_LAYOUT(char3, 4, 4)
LMK_LAYOUT(char4, 4, 4)
LMK_LAYOUT(uchar2, 2, 2)
LMK_LAYOUT(uchar3, 4, 4)
LMK_LAYOUT(uchar4, 4, 4)
LMK_LAYOUT(bool2, 2, 2)
LMK_LAYOUT(bool3, 4, 4)
LMK_LAYOUT(bool4, 4, 4)

// Packed vectors: element alignment, no padding.
LMK_LAYOUT(packed_float2, 8, 4)
LMK_LAYOUT(packed_float3, 12, 4)
LMK_LAYOUT(packed_float4, 16, 4)
LMK_LAYOUT(packed_half2, 4, 2)
LMK_LAYOUT(packed_half3, 6, 2)
LMK_LAYOUT(packed_half4, 8, 2)
LMK_LAYOUT(packed_int2, 8, 4)
LMK_LAYOUT(packed_int3, 12, 4)
LMK_LAYOUT(packed_int4, 16, 4)
LMK_LAYOUT(packed_uint2, 8, 4)
LMK_LAYOUT(packed_uint3, 12, 4)
LMK_LAYOUT(packed_uint4, 16, 4)
LMK_LAYOUT(packed_short3, 6, 2)
LMK_LAYOUT(packed_ushort3, 6, 2)
LMK_LAYOUT(packed_char3, 3, 1)
LMK_LAYOUT(packed_uchar3, 3, 1)

// Matrices: columns are aligned vectors.
LMK_LAYOUT(float2x2, 16, 8)
LMK_LAYOUT(float2x3, 32, 16)
LMK_LAYOUT(float2x4, 32, 16)
LMK_LAYOUT(float3x2, 24, 8)
LMK_LAYOUT(float3x3, 48, 16)
LMK_LAYOUT(float3x4, 48, 16)
LMK_LAYOUT(float4x2, 32, 8)
LMK_LAYOUT(float4x3, 64, 16)
LMK_LAYOUT(float4x4, 64, 16)
LMK_LAYOUT(half2x2, 8, 4)
LMK_LAYOUT(half3x3, 24, 8)
LMK_LAYOUT(half4x4, 32, 8)

// Atomics have the plain value's layout.
LMK_LAYOUT(atomic_uint, 4, 4)
LMK_LAYOUT(atomic_int, 4, 4)
LMK_LAYOUT(atomic_float, 4, 4)

// Resource handles are one 8-byte descriptor slot.
LMK_LAYOUT(texture2d<float>, 8, 8)
LMK_LAYOUT(texture2d<half>, 8, 8)
LMK_LAYOUT(sampler, 8, 8)
LMK_LAYOUT(visible_function_table<void(int)>, 8, 8)
LMK_LAYOUT(raytracing::instance_acceleration_structure, 8, 8)
LMK_LAYOUT(BindlessResource, 8, 8)
LMK_LAYOUT(Bindless<texture2d<float>>, 8, 8)
LMK_LAYOUT(ResourceDescriptorHeap_t, 8, 8)

// The records the device and the host services fill.
LMK_LAYOUT(Lmk_Texture_View, 40, 8)
LMK_LAYOUT(Lmk_Sampler_View, 16, 8)
LMK_LAYOUT(Lmk_Function_Table_View, 16, 8)
LMK_LAYOUT(Lmk_Ray_Desc, 40, 4)
LMK_LAYOUT(Lmk_Ray_Hit, 32, 4)

#undef LMK_LAYOUT

// A record in the style of the shared GPU headers: packed fields followed by
// 4-byte fields keep 16-byte steps, aligned vectors start on 16 bytes.
struct alignas(16) Layout_Probe {
    packed_float3 position;
    float pad0;
    float4 tangent;
    float2 uv;
    packed_uint3 vertex_indices;
    uint primitive_id;
    float4x4 transform;
};

TEST(prelude_layout, record_offsets_follow_the_platform_rules) {
    EXPECT_EQ(offsetof(Layout_Probe, pad0), 12u);
    EXPECT_EQ(offsetof(Layout_Probe, tangent), 16u);
    EXPECT_EQ(offsetof(Layout_Probe, uv), 32u);
    EXPECT_EQ(offsetof(Layout_Probe, vertex_indices), 40u);
    EXPECT_EQ(offsetof(Layout_Probe, primitive_id), 52u);
    EXPECT_EQ(offsetof(Layout_Probe, transform), 64u);
    EXPECT_EQ(sizeof(Layout_Probe), 128u);
}

TEST(prelude_layout, lanes_are_contiguous_in_memory) {
    float4x4 m(1.0f);
    m[3] = float4(5.0f, 6.0f, 7.0f, 1.0f);
    const float* f = &m[0][0];
    EXPECT_EQ(f[12], 5.0f);  // column 3, row 0
    EXPECT_EQ(f[14], 7.0f);
    EXPECT_EQ(f[5], 1.0f);   // diagonal
    packed_float3 p[2] = {packed_float3(1.0f, 2.0f, 3.0f), packed_float3(4.0f, 5.0f, 6.0f)};
    EXPECT_EQ(reinterpret_cast<const float*>(p)[3], 4.0f);
}
