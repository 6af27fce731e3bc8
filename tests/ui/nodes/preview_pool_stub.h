#pragma once
// A preview texture pool in memory for the tests: 64 slots of 64 x 64 RGBA8
// with made-up bindless indices, keys and a cursor, behind the same view the
// interface render context hands to the preview driver.

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ui/nodes/node_preview.h"

namespace ui_nodes_test {

struct Memory_Preview_Pool {
    std::array<uint64_t, ui_nodes::PREVIEW_POOL_SLOTS> keys = {};
    std::array<uint32_t, ui_nodes::PREVIEW_POOL_SLOTS> bindless = {};
    uint32_t cursor = 0;
    std::vector<std::array<uint8_t, ui_nodes::PREVIEW_SIZE * ui_nodes::PREVIEW_ROW_BYTES>> textures;
    std::vector<uint32_t> writes;  // slot of every region write, in order

    Memory_Preview_Pool() : textures(ui_nodes::PREVIEW_POOL_SLOTS) {
        for (int i = 0; i < ui_nodes::PREVIEW_POOL_SLOTS; ++i) bindless[(size_t)i] = 1000u + (uint32_t)i;
    }

    static void write_region(void* user, uint32_t slot, const uint8_t* pixels, uint32_t row_bytes) {
        auto* self = static_cast<Memory_Preview_Pool*>(user);
        for (int row = 0; row < ui_nodes::PREVIEW_SIZE; ++row)
            std::memcpy(&self->textures[slot][(size_t)row * ui_nodes::PREVIEW_ROW_BYTES], pixels + (size_t)row * row_bytes,
                        ui_nodes::PREVIEW_ROW_BYTES);
        self->writes.push_back(slot);
    }

    ui_nodes::Preview_Texture_Pool view() {
        ui_nodes::Preview_Texture_Pool p;
        p.keys = keys.data();
        p.bindless = bindless.data();
        p.cursor = &cursor;
        p.write_region = &write_region;
        p.user = this;
        return p;
    }
};

}  // namespace ui_nodes_test
