// Layer store: creation with shared or own pools, the value store, spec and
// field lookups (fieldset runs, property-list aliases), destruction of what a
// layer holds, concurrent value access, and the layer dump.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/memory.h"
#include "ir_scene/cpu/usd/sdf_dump.h"
#include "ir_scene/cpu/usd/sdf_format.h"
#include "ir_scene/cpu/usd/sdf_layer.h"
#include "test_usdz_builder.h"
#include "usd_test_fixture.h"

namespace {

using usd::Well_Known_Token;

struct Layer_Fixture : usd_test::Path_Fixture {
    usd::Sdf_Layer layer;

    // The base fixture comes first here and last in TearDown, so the shared pool and table outlive
    // the layer that points to them.
    void SetUp() override {
        Path_Fixture::SetUp();
        ASSERT_TRUE(usd::sdf_layer_init(&layer, &pool, &table));
    }
    void TearDown() override {
        usd::sdf_layer_destroy(&layer);
        Path_Fixture::TearDown();
    }

    // Lays out specs the way a reader does: one field table, one fieldset
    // table, specs naming runs of it.
    struct Spec_Desc {
        const char* path;
        usd::Spec_Type type;
        std::vector<uint32_t> run;  // indices into the field table (or SDF_FIELDSET_END)
        // When not zero, replaces the length of the run in the spec, so that a spec can claim more
        // entries than were laid out. Zero means the true length.
        uint32_t count_override = 0;
    };
    // Joins the runs into one table and gives each spec its start and length. Runs {0, 1} and {2,
    // 0} become the table 0, 1, 2, 0 with starts 0 and 2. It replaces the layer's tables, so
    // values must be stored before their fields are passed in.
    void fill(const std::vector<usd::Sdf_Field>& fields, const std::vector<Spec_Desc>& specs) {
        std::vector<uint32_t> sets;
        std::vector<usd::Sdf_Spec> out;
        for (const Spec_Desc& d : specs) {
            usd::Sdf_Spec s;
            s.path = path(d.path);
            // Taken before the run is appended, so it is the position of the run's first entry.
            // The spec index below relies on the same order with the spec list.
            s.fieldset_start = uint32_t(sets.size());
            s.field_count = d.count_override ? d.count_override : uint32_t(d.run.size());
            s.spec_type = d.type;
            sets.insert(sets.end(), d.run.begin(), d.run.end());
            (*layer.spec_index)[s.path] = uint32_t(out.size());
            out.push_back(s);
        }
        // Cloned into the layer's allocator because the local vectors end with this call; the
        // copies are released with the layer's arena.
        layer.fields = usd::slice_clone(fields.data(), fields.size(), layer.allocator);
        layer.fieldsets = usd::slice_clone(sets.data(), sets.size(), layer.allocator);
        layer.specs = usd::slice_clone(out.data(), out.size(), layer.allocator);
    }
    usd::Value_Rep store(usd::Sdf_Value v, usd::Crate_Value_Type t) { return usd::sdf_layer_store_unpacked_value(&layer, v, t); }
};

TEST_F(Layer_Fixture, InitialisedOnSharedPools) {
    EXPECT_EQ(layer.token_pool, &pool);
    EXPECT_EQ(layer.path_table, &table);
    // With both pools given, the layer must not destroy them; they stay with the fixture.
    EXPECT_FALSE(layer.owns_pools);
    EXPECT_NE(layer.arena, nullptr);
    // The cast brings the arena to its base type, so the two pointers compare as the same
    // resource.
    EXPECT_EQ(layer.allocator, static_cast<std::pmr::memory_resource*>(layer.arena));
    EXPECT_EQ(layer.arena_allocator, layer.allocator);
    ASSERT_NE(layer.spec_index, nullptr);
    ASSERT_NE(layer.unpacked_values, nullptr);
    EXPECT_GE(layer.unpacked_values->capacity(), 64u);
    EXPECT_EQ(layer.format, usd::Sdf_Format_Kind::Unknown);
}

// A pool without a path table is not used by halves: the layer then sets aside the given pool and
// builds both itself.
TEST(Layer, MissingPoolGivesTheLayerItsOwnPair) {
    common::Tracking_Allocator tracking;
    common::tracking_allocator_init(&tracking, std::pmr::new_delete_resource());
    {
        usd::Token_Pool shared;
        ASSERT_TRUE(usd::token_pool_init(&shared, std::pmr::new_delete_resource(), 64));
        usd::Sdf_Layer layer;
        ASSERT_TRUE(usd::sdf_layer_init(&layer, &shared, nullptr, &tracking));
        EXPECT_TRUE(layer.owns_pools);
        EXPECT_EQ(layer.token_pool, &layer.own_token_pool);
        EXPECT_EQ(layer.path_table, &layer.own_path_table);
        // Parsing and printing a path exercises the pair together, since the path's names go into
        // the pool and its structure into the table.
        auto [p, ok] = usd::sdf_path_parse(layer.path_table, layer.token_pool, "/A/B.c");
        ASSERT_TRUE(ok);
        EXPECT_EQ(usd::sdf_path_to_string(layer.path_table, layer.token_pool, p), "/A/B.c");
        // Shows that the layer really draws on the tracking allocator; without this the zero after
        // destruction would prove nothing.
        EXPECT_GT(common::tracking_live_count(&tracking), 0u);
        usd::sdf_layer_destroy(&layer);
        // Everything taken from the backing allocator went back.
        EXPECT_EQ(common::tracking_live_count(&tracking), 0u);
        EXPECT_EQ(layer.arena, nullptr);
        EXPECT_FALSE(layer.owns_pools);
        // The pool passed in was never the layer's, so the caller still has to destroy it.
        usd::token_pool_destroy(&shared);
    }
    common::tracking_allocator_destroy(&tracking);
}

TEST_F(Layer_Fixture, StoredValuesComeBack) {
    usd::Value_Rep a = store(usd::sdf_value_f32(1.5f), usd::Crate_Value_Type::Float);
    usd::Value_Rep b = store(usd::sdf_value_token(tok("hello")), usd::Crate_Value_Type::Token);
    usd::Value_Rep c = store(usd::sdf_value_vec3d({{1, 2, 3}}), usd::Crate_Value_Type::Vec3d);
    // Bits 48 to 55 hold the value type (08, 0B, 17) and the low bits the position in the store
    // (0, 1, 2 in order of storing). The leading 08 is the flag that marks a stored value.
    EXPECT_EQ(usd::value_rep_bits(a), 0x0808000000000000ull);
    EXPECT_EQ(usd::value_rep_bits(b), 0x080B000000000001ull);
    EXPECT_EQ(usd::value_rep_bits(c), 0x0817000000000002ull);
    auto [va, oka] = usd::sdf_layer_unpack_value_rep(&layer, a);
    ASSERT_TRUE(oka);
    EXPECT_EQ(va.f32, 1.5f);
    EXPECT_EQ(usd::sdf_layer_unpack_value_rep(&layer, b).first.token, tok("hello"));
    EXPECT_EQ(usd::sdf_layer_unpack_value_rep(&layer, c).first.vec3d.v[1], 2.0);
    // Three values occupy positions 0 to 2, so position 3 is the first one past the end.
    usd::Value_Rep beyond = usd::value_rep_from_bits(usd::VALUE_REP_BIT_UNPACKED | 3);
    auto [none, found] = usd::sdf_layer_unpack_value_rep(&layer, beyond);
    EXPECT_FALSE(found);
    EXPECT_EQ(none.tag, usd::Sdf_Value_Tag::None);
}

TEST_F(Layer_Fixture, EncodedValuesWithoutDecodableBytesAreAbsent) {
    // A crate reference into bytes the layer does not have: absent, not a crash.
    usd::Value_Rep offset = usd::value_rep_from_bits(uint64_t(9) << 48 | 4096);
    // The same check for an array, which carries its own flag.
    usd::Value_Rep array = usd::value_rep_from_bits(usd::VALUE_REP_BIT_ARRAY | uint64_t(8) << 48 | 4096);
    EXPECT_FALSE(usd::sdf_layer_unpack_value_rep(&layer, offset).second);
    EXPECT_FALSE(usd::sdf_layer_unpack_value_rep(&layer, array).second);
}

TEST_F(Layer_Fixture, SpecAndFieldLookups) {
    const usd::Token_Id props = usd::token_id(Well_Known_Token::Properties);
    const usd::Token_Id prop_children = usd::token_id(Well_Known_Token::Property_Children);
    const usd::Token_Id prim_children = usd::token_id(Well_Known_Token::Prim_Children);
    const usd::Token_Id specifier = usd::token_id(Well_Known_Token::Specifier);
    const usd::Token_Id kind = usd::token_id(Well_Known_Token::Kind);
    const usd::Token_Id active = usd::token_id(Well_Known_Token::Active);
    // The runs below refer to this table by position: 0 specifier, 1 propertyChildren, 2
    // properties, 3 kind, 4 active.
    std::vector<usd::Sdf_Field> fields = {
        {specifier, store(usd::sdf_value_specifier(usd::Specifier::Def), usd::Crate_Value_Type::Specifier)},
        {prop_children, store(usd::sdf_value_i32(1), usd::Crate_Value_Type::Int)},
        {props, store(usd::sdf_value_i32(2), usd::Crate_Value_Type::Int)},
        {kind, store(usd::sdf_value_token(tok("component")), usd::Crate_Value_Type::Token)},
        {active, store(usd::sdf_value_b(false), usd::Crate_Value_Type::Bool)},
    };
    const uint32_t END = usd::SDF_FIELDSET_END;
    // The runs start at 0, 2, 4, 9, 12 and 13 in a fieldset table of 13 entries. /E begins at 12
    // and claims 50, far past the end.
    fill(fields, {
                     {"/A", usd::Spec_Type::Prim, {0, 1}},                // propertyChildren only
                     {"/B", usd::Spec_Type::Prim, {2, 0}},                // properties only
                     {"/C", usd::Spec_Type::Prim, {0, 3, END, 4, 4}},     // run ends early
                     {"/D", usd::Spec_Type::Prim, {0, 99, 4}},            // bad field index ends the run
                     {"/E", usd::Spec_Type::Prim, {0}, 50},               // run past the table
                     {"/F", usd::Spec_Type::Attribute, {}},               // no fields
                 });
    usd::Sdf_Spec a = usd::sdf_layer_get_spec(&layer, path("/A")).first;
    usd::Sdf_Spec b = usd::sdf_layer_get_spec(&layer, path("/B")).first;
    // The two property-list names stand in for each other: /A has just propertyChildren, yet a
    // lookup of properties returns that field, and /B shows the reverse.
    EXPECT_EQ(usd::sdf_spec_get_field_rep(&layer, a, props).first, fields[1].rep);
    EXPECT_EQ(usd::sdf_spec_get_field_rep(&layer, b, prop_children).first, fields[2].rep);
    // The alias does not reach the prim list, and token 0 matches no field.
    EXPECT_FALSE(usd::sdf_spec_get_field_rep(&layer, a, prim_children).second);
    EXPECT_FALSE(usd::sdf_spec_get_field_rep(&layer, a, 0).second);

    usd::Sdf_Spec c = usd::sdf_layer_get_spec(&layer, path("/C")).first;
    EXPECT_TRUE(usd::sdf_spec_get_field_rep(&layer, c, kind).second);
    // Field 4 is in the run of /C twice, but after the end marker, so it is not seen.
    EXPECT_FALSE(usd::sdf_spec_get_field_rep(&layer, c, active).second);
    usd::Sdf_Spec d = usd::sdf_layer_get_spec(&layer, path("/D")).first;
    // Index 99 is outside the five fields and stops the search, so the valid entry 4 behind it is
    // not reached.
    EXPECT_FALSE(usd::sdf_spec_get_field_rep(&layer, d, active).second);
    usd::Sdf_Spec e = usd::sdf_layer_get_spec(&layer, path("/E")).first;
    // A run that leaves the table is refused whole, even though its first entry names the
    // specifier field.
    EXPECT_FALSE(usd::sdf_spec_get_field_rep(&layer, e, specifier).second);

    // Goes the whole way in one call: path to spec, spec to field, field to stored value. A miss
    // at the spec or the field gives an empty value and false.
    auto [kind_value, has_kind] = usd::sdf_layer_get_field_value(&layer, path("/C"), kind);
    ASSERT_TRUE(has_kind);
    EXPECT_EQ(kind_value.token, tok("component"));
    EXPECT_FALSE(usd::sdf_layer_get_field_value(&layer, path("/F"), kind).second);
    auto [none, has_none] = usd::sdf_layer_get_field_value(&layer, path("/Nowhere"), kind);
    EXPECT_FALSE(has_none);
    EXPECT_EQ(none.tag, usd::Sdf_Value_Tag::None);

    EXPECT_EQ(usd::sdf_layer_get_spec_type(&layer, path("/F")), usd::Spec_Type::Attribute);
    EXPECT_EQ(usd::sdf_layer_get_spec_type(&layer, path("/Nowhere")), usd::Spec_Type::Invalid);
    EXPECT_FALSE(usd::sdf_layer_get_spec(&layer, 0).second);
    (*layer.spec_index)[path("/Stale")] = 1000;  // an index beyond the spec table
    // The index names spec 1000 while the table has six, so the lookup checks the position and
    // reports no spec.
    EXPECT_FALSE(usd::sdf_layer_get_spec(&layer, path("/Stale")).second);
}

TEST_F(Layer_Fixture, ConcurrentStoresAndReads) {
    const int threads = 8, per_thread = 2000;
    // Sized before the threads start, so each worker appends to its own inner vector and the outer
    // one never moves.
    std::vector<std::vector<usd::Value_Rep>> reps(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // Thread numbers are spaced 100000 apart and i stays below 2000, so no two stored
                // values are equal and a mixed-up position shows.
                reps[t].push_back(store(usd::sdf_value_i64(int64_t(t) * 100000 + i), usd::Crate_Value_Type::Int64));
                // Reads back an older value, at half the current position, while other threads add
                // to the store. It always exists because i / 2 is at most i.
                auto [v, ok] = usd::sdf_layer_unpack_value_rep(&layer, reps[t][size_t(i / 2)]);
                ASSERT_TRUE(ok);
                ASSERT_EQ(v.i64, int64_t(t) * 100000 + i / 2);
            }
        });
    for (auto& w : workers) w.join();
    // 8 * 2000 = 16000 entries; a lost or doubled store would change the count. The workers have
    // been joined, so reading the container directly is fine.
    EXPECT_EQ(layer.unpacked_values->size(), size_t(threads * per_thread));
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < per_thread; ++i)
            ASSERT_EQ(usd::sdf_layer_unpack_value_rep(&layer, reps[t][size_t(i)]).first.i64, int64_t(t) * 100000 + i);
}

TEST_F(Layer_Fixture, DumpListsSpecsFieldsAndValues) {
    const usd::Token_Id kind = usd::token_id(Well_Known_Token::Kind);
    const usd::Token_Id refs = usd::token_id(Well_Known_Token::References);
    // Built in the layer's arena, so there is no matching delete; the memory goes when the layer
    // is destroyed.
    auto* op = new (layer.allocator->allocate(sizeof(usd::List_Op<usd::Reference>), 8)) usd::List_Op<usd::Reference>();
    usd::Reference r{tok("./a.usda"), path("/Model"), {}};
    op->prepended_items = usd::slice_clone(&r, 1, layer.allocator);
    // One third is there for the number format: nine significant digits, 0.333333343, are enough
    // to read the same float back.
    float floats[] = {0.5f, 1.0f / 3.0f, 2.0f};
    std::vector<usd::Sdf_Field> fields = {
        {kind, store(usd::sdf_value_token(tok("component")), usd::Crate_Value_Type::Token)},
        {refs, store(usd::sdf_value_reference_list_op(op), usd::Crate_Value_Type::Reference_List_Op)},
        {tok("default"), store(usd::sdf_value_f32_array({floats, 3}), usd::Crate_Value_Type::Float)},
        {tok("encoded"), usd::value_rep_from_bits(uint64_t(9) << 48 | 64)},
    };
    // The attribute's fields include one encoded value whose bytes the layer does not have. The
    // dump must still name its type, Double, rather than drop the field.
    fill(fields, {{"/World", usd::Spec_Type::Prim, {0, 1}}, {"/World.size", usd::Spec_Type::Attribute, {2, 3}}});
    layer.identifier = "test.usda";
    layer.format = usd::Sdf_Format_Kind::Usda;
    std::string out;
    usd::sdf_layer_dump_text(&layer, out);
    // Compares the whole text, so a change in order, indentation or quoting shows up here.
    EXPECT_EQ(out,
              "layer \"test.usda\" format Usda specs 2\n"
              "</World> Prim\n"
              "    kind = \"component\"\n"
              "    references = listop(prepend [@./a.usda@</Model>])\n"
              "</World.size> Attribute\n"
              "    default = [0.5, 0.333333343, 2]\n"
              "    encoded = <undecoded Double>\n");
    std::string short_out;
    // The last argument caps the array items printed; beyond it the dump gives the total, here 3.
    usd::sdf_layer_dump_text(&layer, short_out, 2);
    EXPECT_NE(short_out.find("[0.5, 0.333333343, ... (3 items)]"), std::string::npos) << short_out;
}

// Counts the lines of the process's memory map that mention the path. A file that is not mapped
// gives 0, which is how the test sees that a mapping was released. It relies on Linux's /proc.
int count_mappings_of(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int n = 0;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos) ++n;
    return n;
}

TEST_F(Layer_Fixture, DestroyReleasesBothMappingAndPackage) {
    // A package under a name that does not say so: mapped as a plain file, then
    // opened as a package over the mapped bytes.
    std::string zip = usd_test::build_zip({{"root.usda", "#usda 1.0\n"}, {"tex.png", "PNG"}});
    // The process id keeps test runs at the same time from sharing a file.
    std::string file = (std::filesystem::temp_directory_path() / ("lmk_layer_pkg_" + std::to_string(::getpid()) + ".bin")).string();
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // it is mapped.
    std::ofstream(file, std::ios::binary) << zip;
    // Maps straight into the layer's own source, which makes destroying the layer responsible for
    // unmapping it.
    ASSERT_TRUE(usd::mapped_file_open(file, layer.allocator, &layer.source));
    ASSERT_TRUE(layer.source.is_mapped);
    EXPECT_EQ(count_mappings_of(file), 1);
    // The name ends in .bin, so the package has to be recognised by its content. The archive then
    // works over the same mapped bytes, and destruction has to deal with both.
    usd::sdf_layer_read_from_bytes(&layer, layer.source.data, file);
    EXPECT_TRUE(layer.has_archive);
    EXPECT_EQ(layer.format, usd::Sdf_Format_Kind::Usda);  // the root member's format
    ASSERT_EQ(usd::usdz_entry_count(&layer.archive), 2u);
    usd::sdf_layer_destroy(&layer);
    // One mapping before and none after: the source was unmapped although an archive was opened on
    // top of it.
    EXPECT_EQ(count_mappings_of(file), 0);
    EXPECT_FALSE(layer.has_archive);
    EXPECT_EQ(layer.source.map_address, nullptr);
    std::filesystem::remove(file);
    ASSERT_TRUE(usd::sdf_layer_init(&layer, &pool, &table));  // for TearDown
}

TEST(LayerDeathTest, NilLayerStops) {
    EXPECT_DEATH(usd::sdf_layer_get_spec(nullptr, 1), "Sdf_Layer pointer is nil");
    EXPECT_DEATH(usd::sdf_layer_destroy(nullptr), "Sdf_Layer pointer is nil");
    // All three arguments are null, and the message must be about the layer, since null pools are
    // a valid request for own ones.
    EXPECT_DEATH(usd::sdf_layer_init(nullptr, nullptr, nullptr), "Sdf_Layer pointer is nil");
}

}  // namespace
