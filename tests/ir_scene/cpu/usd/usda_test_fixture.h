#pragma once
// Shared fixture of the text-layer reader tests: a layer over a test token
// pool and path table, and a parser over a piece of text.

#include <gtest/gtest.h>

#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>

#include "ir_scene/cpu/usd/sdf_layer.h"
#include "ir_scene/cpu/usd/usda_parser_internal.h"
#include "usd_test_fixture.h"

namespace usd_test {

struct Usda_Fixture : Path_Fixture {
    usd::Sdf_Layer layer;
    std::pmr::monotonic_buffer_resource scratch{std::pmr::new_delete_resource()};
    std::string source;  // the text the current parser reads
    std::unique_ptr<usd::_Usda_Parser> parser;

    void SetUp() override {
        Path_Fixture::SetUp();
        ASSERT_TRUE(usd::sdf_layer_init(&layer, &pool, &table));
    }
    void TearDown() override {
        parser.reset();
        usd::sdf_layer_destroy(&layer);
        Path_Fixture::TearDown();
    }

    // A fresh parser over `text` (kept alive by the fixture).
    usd::_Usda_Parser* parse(std::string_view text) {
        parser.reset();
        source.assign(text);
        usd::Byte_Slice bytes(reinterpret_cast<const uint8_t*>(source.data()), source.size());
        parser = std::make_unique<usd::_Usda_Parser>(&layer, bytes, &scratch);
        EXPECT_TRUE(usd::_usda_parser_start(parser.get()));
        return parser.get();
    }

    // "message@line" of the recorded error, or "" when there is none.
    std::string error() const {
        if (!parser->has_error) return "";
        return std::string(parser->error_message) + "@" + std::to_string(parser->error_line);
    }
};

}  // namespace usd_test
