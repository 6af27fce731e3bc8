/*
 * Compiles a set of small shaders and gives tests a fixture that draws triangle lists into
 * textures and reads the result back on the CPU. One CPU-mapped heap carries the vertices, a
 * shared index list and a fragment counter; the shaders reach the vertices and the counter through
 * addresses in the push constants. A test makes a texture and a pipeline, fills draws with
 * pixel-space vertices, runs a pass and then reads texels or the count. The pass waits for the
 * queue, so both can be read as soon as it returns.
 */
#pragma once
// Render-pass tests: shaders in the dialect, a fixture that compiles them once
// and helpers that draw triangle lists into small textures.

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "rhi/command.h"
#include "rhi/heap.h"
#include "rhi/prelude/half.h"
#include "rhi/queue.h"
#include "rhi/rhi.h"
#include "rhi/shader.h"
#include "rhi/texture.h"
#include "rhi_test_util.h"

namespace raster_test {

// One vertex as the test shaders read it.
struct Vertex {
    float position[4];  // clip space
    float color[4];
    float uv[2];
    uint32_t tag;
    // Fills the 44 bytes of fields up to 48, a multiple of the 16-byte alignment float4 has in the
    // shader's struct, so both sides step through the array alike.
    uint32_t _pad;
};
static_assert(sizeof(Vertex) == 48, "vertex layout shared with the shaders");

// Bound at buffer(1) in the shaders. The two addresses take 16 bytes, which puts circle at the
// 16-byte offset that float4 needs there.
struct Push {
    uint64_t vertices;  // address of the Vertex array
    uint64_t counter;   // address of a uint counted up by every shaded fragment (0: none)
    float circle[4];    // centre x, y (pixels), radius
};

// Only smooth_color and ramp_derivatives call count_fragment, so a counter address has no effect
// with the other fragment functions. constant_white takes no stage input and can therefore follow
// position_only, which outputs nothing but a position. The Vertex and Push structs here must
// change together with the C++ ones.
inline const char* SHADERS = R"(
struct Vertex { float4 position; float4 color; float2 uv; uint tag; uint pad; };
struct Push { ulong vertices; ulong counter; float4 circle; };

struct Stage {
    float4 position [[position]];
    float4 color;
    float4 first_color [[flat]];
    float2 uv;
    uint tag;
};

vertex Stage test_vertex(uint vid [[vertex_id]], constant Push& push [[buffer(1)]]) {
    device const Vertex* v = (device const Vertex*)push.vertices;
    Stage o;
    o.position = v[vid].position;
    o.color = v[vid].color;
    o.first_color = v[vid].color;
    o.uv = v[vid].uv;
    o.tag = v[vid].tag;
    return o;
}

static void count_fragment(constant Push& push) {
    if (push.counter != 0) atomic_fetch_add_explicit((device atomic_uint*)push.counter, 1u, memory_order_relaxed);
}

fragment float4 smooth_color(Stage in [[stage_in]], constant Push& push [[buffer(1)]]) {
    count_fragment(push);
    return in.color;
}

fragment float4 flat_color(Stage in [[stage_in]]) { return in.first_color; }

fragment float4 tag_color(Stage in [[stage_in]]) { return float4(float(in.tag), 0.0f, 0.0f, 1.0f); }

fragment half4 half_color(Stage in [[stage_in]]) { return half4(in.color); }

fragment float4 position_color(Stage in [[stage_in]]) { return in.position; }

fragment float4 ramp_derivatives(Stage in [[stage_in]], constant Push& push [[buffer(1)]]) {
    count_fragment(push);
    return float4(dfdx(in.uv.x), dfdy(in.uv.y), fwidth(in.uv.x), in.uv.x);
}

// Width of a circle's distance field by derivatives, and its analytic width.
fragment float4 circle_width(Stage in [[stage_in]], constant Push& push [[buffer(1)]]) {
    float2 p = in.position.xy - push.circle.xy;
    float d = length(p) - push.circle.z;
    float2 n = p / max(length(p), 1e-6f);
    return float4(fwidth(d), abs(n.x) + abs(n.y), d, 1.0f);
}

fragment float4 discard_right(Stage in [[stage_in]]) {
    if (in.uv.x > 0.5f) discard_fragment();
    return in.color;
}

vertex float4 position_only(uint vid [[vertex_id]], constant Push& push [[buffer(1)]]) {
    return ((device const Vertex*)push.vertices)[vid].position;
}

fragment float4 constant_white() { return float4(1.0f); }
)";

inline float half_round(float v) {
    return metal::lmk_detail::half_bits_to_float(metal::lmk_detail::float_to_half_bits(v));
}

struct Fixture : rhi_test::Device_Fixture {
    // Static because gtest constructs a new fixture object for each test; a plain member would
    // mean compiling the shaders every time.
    static rhi::Shader_Library& library() {
        static rhi::Shader_Library lib;
        return lib;
    }
    // Nothing can be compiled here, since the device is a member that exists only once a test's
    // SetUp runs.
    static void SetUpTestSuite() {}
    static void TearDownTestSuite() { rhi::destroy_shader_library(&library()); }

    rhi::Gpu_Heap data;      // vertices, indices, counter
    rhi::Heap_Mapping map;
    std::vector<rhi::Texture_Heap> texture_heaps;
    std::vector<rhi::_Texture> textures;
    std::deque<rhi::Render_Pipeline> pipelines;  // stable addresses: draws point at them

    // Heap layout: vertices from 0 up to 6 MiB (room for 131,072 of 48 bytes), indices from there,
    // and the counter in the last 64 bytes. The draws of one pass must fit their vertices, with
    // padding, below INDEX_OFFSET.
    static constexpr uint64_t DATA_BYTES = 8u << 20;
    static constexpr uint64_t INDEX_OFFSET = 6u << 20;
    static constexpr uint64_t COUNTER_OFFSET = DATA_BYTES - 64;

    void SetUp() override {
        rhi_test::Device_Fixture::SetUp();
        if (!library().library) {
            ASSERT_EQ(rhi::create_shader_library(&device, SHADERS, &library()), rhi::Shader_Error::None);
        }
        data = make_heap(DATA_BYTES);
        map = rhi::gpu_heap_cpu_range(data);
        ASSERT_NE(map.bytes, nullptr);
    }
    // Textures go before the heaps they are placed in, and the base class comes last because it
    // destroys the device.
    void TearDown() override {
        for (rhi::Render_Pipeline& p : pipelines) rhi::destroy_render_pipeline(&p);
        for (rhi::_Texture& t : textures) rhi::destroy_texture(&t);
        for (rhi::Texture_Heap& h : texture_heaps) rhi::destroy_texture_heap(&h);
        rhi::destroy_gpu_heap(&data);
        rhi_test::Device_Fixture::TearDown();
    }

    // Each texture gets a heap of its own, sized by the allocation query, so it can sit at offset
    // 0. The fixture destroys both in TearDown; callers must not destroy the returned handle.
    rhi::_Texture make_texture(uint32_t w, uint32_t h, rhi::Texture_Format format) {
        rhi::Texture_Desc desc;
        desc.width = w;
        desc.height = h;
        desc.format = format;
        desc.usage = rhi::TEXTURE_USAGE_SHADER_READ | rhi::TEXTURE_USAGE_RENDER_TARGET;
        rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(&device, desc);
        rhi::Texture_Heap heap;
        EXPECT_FALSE(rhi::create_texture_heap(&device, info.size, false, &heap));
        rhi::_Texture t;
        EXPECT_EQ(rhi::create_placed_texture(&device, &heap, 0, &desc, &t), 0u);
        texture_heaps.push_back(heap);
        textures.push_back(t);
        return t;
    }

    // Builds a new pipeline on each call, with no cache. The colour format is fixed, so the target
    // must be RGBA16_Float.
    rhi::Render_Pipeline& pipeline(const char* fragment, rhi::Blend_State blend = {}, bool depth = false,
                                   uint32_t compare = 1, bool write = false, const char* vertex = "test_vertex") {
        rhi::Render_Pipeline_Desc desc;
        desc.lib = library();
        desc.vertex_function = vertex;
        desc.fragment_function = fragment;
        desc.blending_enabled = blend.enabled;
        desc.src_rgb_factor = blend.src_rgb;
        desc.dst_rgb_factor = blend.dst_rgb;
        desc.rgb_op = blend.rgb_op;
        desc.src_alpha_factor = blend.src_alpha;
        desc.dst_alpha_factor = blend.dst_alpha;
        desc.alpha_op = blend.alpha_op;
        desc.color_format = rhi::Texture_Format::RGBA16_Float;
        desc.color_attachment_count = 1;
        desc.depth_enabled = depth;
        desc.depth_compare = compare;
        desc.depth_write_enabled = write;
        pipelines.emplace_back();
        EXPECT_EQ(rhi::create_render_pipeline(&device, desc, &pipelines.back()), rhi::Pipeline_Error::None);
        return pipelines.back();
    }

    // Screen position (pixels, y down) to clip space for a w x h target.
    static Vertex at(float x, float y, float w, float h, const float color[4] = nullptr, float u = 0.0f,
                     float v = 0.0f, uint32_t tag = 0, float z = 0.5f) {
        Vertex out{};
        // For w = 8, x = 2 gives 2 / 8 * 2 - 1 = -0.5. The y line is mirrored because clip space
        // points up: y = 0 maps to +1, the top edge.
        out.position[0] = x / w * 2.0f - 1.0f;
        out.position[1] = 1.0f - y / h * 2.0f;
        out.position[2] = z;
        // With w at 1 the perspective divide changes nothing, so z is the depth as given.
        out.position[3] = 1.0f;
        for (int k = 0; k < 4; ++k) out.color[k] = color ? color[k] : 1.0f;
        out.uv[0] = u;
        out.uv[1] = v;
        out.tag = tag;
        return out;
    }

    // Two triangles covering [x0, x1) x [y0, y1) in pixels; uv 0..1 across.
    static void quad(std::vector<Vertex>* out, float x0, float y0, float x1, float y1, float w, float h,
                     const float color[4], float z = 0.5f) {
        Vertex a = at(x0, y0, w, h, color, 0, 0, 0, z), b = at(x1, y0, w, h, color, 1, 0, 0, z);
        Vertex c = at(x1, y1, w, h, color, 1, 1, 0, z), d = at(x0, y1, w, h, color, 0, 1, 0, z);
        // Both triangles wind the same way and share the diagonal a to c. Appending lets several
        // quads go into one draw.
        out->insert(out->end(), {a, b, c, a, c, d});
    }

    // The pipeline is borrowed and must live until run_pass returns.
    struct Draw {
        rhi::Render_Pipeline* pipeline;
        std::vector<Vertex> vertices;
        float circle[4] = {};
        bool count = false;
    };

    // Runs one render pass with the draws; the vertex ids are 0, 1, 2 ...
    void run_pass(const rhi::Render_Pass_Desc& desc, std::vector<Draw>& draws) {
        uint64_t vertex_offset = 0;
        uint32_t* indices = (uint32_t*)(map.bytes + INDEX_OFFSET);
        // Zeroed for each pass, so fragments_counted covers the latest pass only, summed over its
        // counting draws.
        std::memset(map.bytes + COUNTER_OFFSET, 0, 4);
        rhi::_Cmd_Buffer cmd;
        rhi::cmd_pool_reset(&pool);
        ASSERT_EQ(rhi::cmd_buffer_begin(&pool, &cmd), 0u);
        rhi::cmd_begin_render_pass(&cmd, desc);
        uint32_t max_vertices = 0;
        for (Draw& d : draws) {
            std::memcpy(map.bytes + vertex_offset, d.vertices.data(), d.vertices.size() * sizeof(Vertex));
            Push push{};
            push.vertices = map.range.address + vertex_offset;
            // Address 0 makes the shader skip the atomic add.
            push.counter = d.count ? map.range.address + COUNTER_OFFSET : 0;
            std::memcpy(push.circle, d.circle, sizeof(push.circle));
            rhi::cmd_set_render_pipeline(&cmd, *d.pipeline);
            rhi::cmd_push_constants(&cmd, push);
            rhi::cmd_draw_indexed_no_constants(&cmd, rhi::Gpu_Range{map.range.address + INDEX_OFFSET, 4u << 20},
                                               (uint32_t)d.vertices.size());
            // Rounds up to the next multiple of 256: 6 vertices take 288 bytes and advance the
            // offset by 512. Each draw keeps its own region because the draws run only after all
            // of them are recorded.
            vertex_offset += (d.vertices.size() * sizeof(Vertex) + 255) / 256 * 256;
            max_vertices = std::max<uint32_t>(max_vertices, (uint32_t)d.vertices.size());
        }
        // All draws share one index list, so it is filled once, to the longest draw. It must be
        // written before the submit below.
        for (uint32_t i = 0; i < max_vertices; ++i) indices[i] = i;
        rhi::cmd_buffer_end(&cmd);
        rhi::queue_submit_and_wait(&queue, &cmd);
    }

    uint32_t fragments_counted() const {
        uint32_t n;
        std::memcpy(&n, map.bytes + COUNTER_OFFSET, 4);
        return n;
    }

    static rhi::Render_Pass_Desc pass_over(const rhi::_Texture& t, rhi::Load_Action load = rhi::Load_Action::Clear,
                                           float r = 0, float g = 0, float b = 0, float a = 0) {
        rhi::Render_Pass_Desc desc;
        desc.color_attachment_count = 1;
        desc.color_attachments[0].texture = t;
        desc.color_attachments[0].load_action = load;
        desc.color_attachments[0].clear_color[0] = r;
        desc.color_attachments[0].clear_color[1] = g;
        desc.color_attachments[0].clear_color[2] = b;
        desc.color_attachments[0].clear_color[3] = a;
        return desc;
    }

    // An RGBA16_Float texel as floats.
    static void texel(const rhi::_Texture& t, uint32_t x, uint32_t y, float out[4]) {
        const Lmk_Texture_View& v = t.texture->view;
        // A texel is four 16-bit halves, 8 bytes. With a row pitch of 64, texel (3, 2) starts at 2
        // * 64 + 3 * 8 = 152. Coordinates are not checked against the texture size.
        const uint16_t* p = (const uint16_t*)(v.data + (uint64_t)y * v.row_pitch + (uint64_t)x * 8);
        for (int k = 0; k < 4; ++k) out[k] = metal::lmk_detail::half_bits_to_float(p[k]);
    }
    static float red(const rhi::_Texture& t, uint32_t x, uint32_t y) {
        float c[4];
        texel(t, x, y, c);
        return c[0];
    }
};

}  // namespace raster_test
