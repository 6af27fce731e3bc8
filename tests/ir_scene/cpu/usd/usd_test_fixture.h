/*
 * Gives each test its own token pool and path table, with helpers that parse, print and look up
 * paths in them. SetUp makes the arena and the pool before the table, which is given both. The
 * pool draws on the heap resource, the table on the arena. Ids and node counts therefore mean
 * something only within one test.
 */
#pragma once
// Shared fixture: a token pool and a path table living in a test arena.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/memory.h"
#include "ir_scene/cpu/usd/sdf_path.h"
#include "ir_scene/cpu/usd/token_pool.h"

namespace usd_test {

struct Path_Fixture : ::testing::Test {
    common::Arena* arena = nullptr;
    usd::Token_Pool pool;
    usd::Sdf_Path_Table table;

    void SetUp() override {
        arena = common::arena_create(size_t(1) << 20, size_t(1) << 20, std::pmr::new_delete_resource());
        ASSERT_NE(arena, nullptr);
        ASSERT_TRUE(usd::token_pool_init(&pool, std::pmr::new_delete_resource(), 1024));
        ASSERT_TRUE(usd::sdf_path_table_init(&table, &pool, arena, 1024));
    }
    void TearDown() override {
        // The table has no destroy call of its own; its arena goes last.
        usd::token_pool_destroy(&pool);
        common::arena_destroy(arena, std::pmr::new_delete_resource());
    }

    usd::Token_Id tok(std::string_view s) { return usd::token_intern(&pool, s); }
    std::string text(usd::Path_Id id) { return std::string(usd::sdf_path_to_string(&table, &pool, id)); }
    usd::Sdf_Path_Node node(usd::Path_Id id) { return usd::sdf_path_get_node(&table, id); }
    // Parses text that must be valid.
    usd::Path_Id path(std::string_view s) {
        auto [id, ok] = usd::sdf_path_parse(&table, &pool, s);
        EXPECT_TRUE(ok) << "parse failed: " << s;
        return id;
    }
    // Printed text of a parse, or "<fail>".
    std::string parsed(std::string_view s) {
        auto [id, ok] = usd::sdf_path_parse(&table, &pool, s);
        if (!ok) {
            // A failed parse must also return id 0, not just a false flag.
            EXPECT_EQ(id, 0u);
            return "<fail>";
        }
        return text(id);
    }
    size_t node_count() { return table.nodes->size(); }
};

}  // namespace usd_test
