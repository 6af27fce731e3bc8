// Fuzzes path text: parsing, printing, joining, stripping, moving and the
// crate element forms. A path that parses must print a text that reads back,
// in a fresh table, as a path with the same text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/memory.h"
#include "ir_scene/cpu/usd/sdf_path.h"
#include "ir_scene/cpu/usd/token_pool.h"

namespace {

// Holds the token pool, the arena and the path table that one round of path operations works on.
// Every input starts with new tables; text that parses is printed, read back through a second set,
// then stripped of variants and moved under another prim. Joining and appending run on the raw
// text even when it does not parse.
struct Tables {
    common::Arena* arena = nullptr;
    usd::Token_Pool pool;
    usd::Sdf_Path_Table table;

    Tables() {
        arena = common::arena_create(size_t(1) << 20, size_t(1) << 20, std::pmr::new_delete_resource());
        if (!arena || !usd::token_pool_init(&pool, std::pmr::new_delete_resource(), 64) ||
            !usd::sdf_path_table_init(&table, &pool, arena, 64))
            abort();
    }
    // The table gets no teardown call; the arena it was given is released as a whole.
    ~Tables() {
        usd::token_pool_destroy(&pool);
        common::arena_destroy(arena, std::pmr::new_delete_resource());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Tables t;
    auto* table = &t.table;
    auto* pool = &t.pool;

    auto [id, ok] = usd::sdf_path_parse(table, pool, text);
    if (ok) {
        std::string printed(usd::sdf_path_to_string(table, pool, id));
        if (printed.empty()) abort();
        Tables fresh;
        auto again = usd::sdf_path_parse(&fresh.table, &fresh.pool, printed);
        if (!again.second) abort();
        if (usd::sdf_path_to_string(&fresh.table, &fresh.pool, again.first) != printed) abort();
        // Ids belong to their own table, so the two paths are compared by text and node kind.
        if (usd::sdf_path_get_node(&fresh.table, again.first).kind != usd::sdf_path_get_node(table, id).kind)
            abort();

        usd::Path_Id stripped = usd::sdf_path_strip_all_variant_selections(table, pool, id);
        if (stripped && (usd::sdf_path_get_node(table, stripped).flags & usd::SDF_PATH_FLAG_VARIANT_SELECTION))
            abort();
        usd::Path_Id z = usd::sdf_path_parse(table, pool, "/z").first;
        usd::Path_Id prim = usd::sdf_path_get_prim_path(table, id);
        // With /a.p the prim is /a, and the move to /z should give /z.p.
        auto moved = usd::sdf_path_replace_prefix(table, pool, id, prim, z);
        // A move must succeed only if the prim is a real prefix and carries the same flags as /z.
        // A relative prim, or one with a variant selection, differs in flags and may be refused.
        if (prim != 0 && usd::sdf_path_has_prefix(table, id, prim) && prim != usd::PATH_RELATIVE_ROOT &&
            usd::sdf_path_get_node(table, prim).flags == usd::sdf_path_get_node(table, z).flags && !moved.second)
            abort();
        (void)usd::sdf_path_to_string(table, pool, moved.first);
    }
    // The anchor is absolute and ends in a variant selection, so joins and appends start from that
    // form.
    usd::Path_Id anchor = usd::sdf_path_parse(table, pool, "/a/b{v=x}").first;
    auto joined = usd::sdf_path_join(table, pool, anchor, text);
    // A join onto an absolute anchor always gives an absolute path.
    if (joined.second && !(usd::sdf_path_get_node(table, joined.first).flags & usd::SDF_PATH_FLAG_ABSOLUTE)) abort();
    (void)usd::sdf_path_to_string(table, pool, joined.first);

    // Crate elements are appended to a property as well as to a prim-like path, the latter with
    // both values of the last argument.
    usd::Path_Id property = usd::sdf_path_parse(table, pool, "/a.p").first;
    (void)usd::sdf_path_append_crate_element(table, pool, property, text, false);
    (void)usd::sdf_path_append_crate_element(table, pool, anchor, text, false);
    (void)usd::sdf_path_append_crate_element(table, pool, anchor, text, true);

    (void)usd::sdf_is_valid_identifier(text);
    (void)usd::sdf_is_valid_property_name(text);
    (void)usd::sdf_is_valid_variant_name(text);
    return 0;
}
