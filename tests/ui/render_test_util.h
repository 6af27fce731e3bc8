/*
 * Takes a render test from primitives to pixel values that can be compared. A draw call first
 * makes sure the target has the asked size, then either loads a given primitive list or keeps the
 * context's boxes, and runs ui::render_primitives. The reading methods then decode the target's
 * memory through its CPU view, so they need a draw before them. The target stays in place between
 * draws of one size, and a draw of another size replaces it.
 */
#pragma once
// A device, a queue, an interface context with the test font and a render
// context, drawing primitive lists into an RGBA16F target for pixel checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "../rhi/rhi_test_util.h"
#include "harness.h"
#include "rhi/prelude/half.h"
#include "rhi/swapchain.h"
#include "rhi/texture.h"
#include "ui/painter.h"
#include "ui/render.h"

namespace render_test {

using ui::UI_Prim_GPU;
using ui::UI_Prim_Kind;

// Maps x to t in 0..1 between the edges, so the result is 0 up to a and 1 from b on. With a = 0, b
// = 2 and x = 0.5, t is 0.25 and the result 0.0625 * 2.5 = 0.15625. The edges must differ, since
// their difference is the divisor.
inline float smoothstep(float a, float b, float x) {
    float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}

// Value-initialises first, so a test can set further fields on the result without meeting stray
// data.
inline UI_Prim_GPU prim(UI_Prim_Kind kind, float x, float y, float w, float h, uint32_t rgba = 0xFFFFFFFF) {
    UI_Prim_GPU p{};
    p.pos[0] = x, p.pos[1] = y, p.size[0] = w, p.size[1] = h;
    p.kind = (uint8_t)kind;
    ui::unpack_rgba8(rgba, p.color0);
    return p;
}

struct Render_Fixture : rhi_test::Device_Fixture {
    std::unique_ptr<ui_test::Harness> h;
    ui::UI_Render_Context rc;
    rhi::Texture_Heap target_heap;
    rhi::_Texture target;
    uint32_t width = 0, height = 0;

    void SetUp() override {
        rhi_test::Device_Fixture::SetUp();
        h = std::make_unique<ui_test::Harness>();
        ui::create_render_context(&device, &queue, &rc);
    }
    // Undoes SetUp in reverse: what was created from the device has to go before the base class
    // takes the device down.
    void TearDown() override {
        drop_target();
        ui::destroy_render_context(&rc);
        h.reset();
        rhi_test::Device_Fixture::TearDown();
    }
    // The texture is placed in the heap, so it goes first. A zero size makes the next make_target
    // build a target again.
    void drop_target() {
        rhi::destroy_texture(&target);
        rhi::destroy_texture_heap(&target_heap);
        width = height = 0;
    }
    // A failed ASSERT returns from this function alone, not from the caller. The size is stored
    // last, so after a failure it is still 0 and the next call tries again.
    void make_target(uint32_t w, uint32_t h_) {
        if (w == width && h_ == height) return;
        drop_target();
        rhi::Texture_Desc d;
        d.width = w, d.height = h_;
        d.format = rhi::Texture_Format::RGBA16_Float;
        d.usage = rhi::TEXTURE_USAGE_SHADER_READ | rhi::TEXTURE_USAGE_RENDER_TARGET;
        const rhi::Texture_Allocation_Info info = rhi::get_texture_allocation_info(&device, d);
        ASSERT_FALSE(rhi::create_texture_heap(&device, info.size, false, &target_heap));
        ASSERT_EQ(rhi::create_placed_texture(&device, &target_heap, 0, &d, &target), 0u);
        width = w, height = h_;
    }
    // Draws the primitives as the frame's list into a w x h target.
    uint32_t draw(const std::vector<UI_Prim_GPU>& prims, uint32_t w = 128, uint32_t h_ = 64) {
        make_target(w, h_);
        // Boxes and links left in the context would be emitted beside the given list.
        h->ctx.boxes.clear();
        h->ctx.links.clear();
        h->ctx.prims.assign(prims.begin(), prims.end());
        rhi::Color_Attachment a;
        a.texture = target;
        const float fb[2] = {(float)w, (float)h_};
        return ui::render_primitives(&rc, &h->ctx, a, fb);
    }
    void texel(uint32_t x, uint32_t y, float out[4]) const {
        const Lmk_Texture_View& v = target.texture->view;
        // A texel is four 16-bit halves, 8 bytes, and rows are row_pitch bytes apart: texel (3, 2)
        // starts at 2 * row_pitch + 24. Nothing checks the range, so x and y must lie inside the
        // target.
        const uint16_t* p = (const uint16_t*)(v.data + (uint64_t)y * v.row_pitch + (uint64_t)x * 8);
        for (int k = 0; k < 4; ++k) out[k] = metal::lmk_detail::half_bits_to_float(p[k]);
    }
    // The target as presentation quantises it: 8-bit RGBA, no transfer curve.
    std::vector<uint8_t> rgba8() const {
        std::vector<uint8_t> out((size_t)width * height * 4);
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                float c[4];
                texel(x, y, c);
                for (int k = 0; k < 4; ++k) out[((size_t)y * width + x) * 4 + k] = rhi::swapchain_quantize(c[k]);
            }
        return out;
    }
    // Draws the context's boxes and links as they stand (emitted straight
    // into the primitive range) with `render` into a w x h target.
    uint32_t draw_frame(ui::UI_Render_Context* render, uint32_t w, uint32_t h_) {
        make_target(w, h_);
        // Drops a list that an earlier draw may have assigned.
        h->ctx.prims.clear();
        rhi::Color_Attachment a;
        a.texture = target;
        const float fb[2] = {(float)w, (float)h_};
        return ui::render_primitives(render, &h->ctx, a, fb);
    }
    float channel(uint32_t x, uint32_t y, int k) const {
        float c[4];
        texel(x, y, c);
        return c[k];
    }
};

}  // namespace render_test
