// Emitter registry: keys, shared entries, replacement and dispatch rules.

#include "material_ir_test_util.h"
#include "support/log_capture.h"

namespace {

using material_ir::Material_Node_Entry;
using nodes::node_type_id;
using nodes::Node_Nature;

// Checks the table that maps a node type id to an emit function, a nature and a name. The tests
// cover what the default table holds, which ids share an emitter, what a second registration under
// one id does, and which lookups answer on the value path and on the closure path. Tests that
// register nodes work on registries of their own, so their edits do not reach the other tests. The
// last test goes through the float resolver to show what a reader gets when its source is a
// closure node.
TEST(MaterialIR_Registry, DefaultRegistryAnswersExactlyTheKnownTypes) {
    const material_ir::Material_Node_Registry r = material_ir::material_node_registry_create_default(nullptr);
    // An emitter added for a catalogue type raises both this count and the 59 below; one added for
    // a type without a schema raises only this count.
    EXPECT_EQ(r.entries.size(), 65u);
    for (const auto& [key, entry] : r.entries) {
        EXPECT_NE(entry.emit, nullptr) << std::hex << key;
        EXPECT_FALSE(entry.name.empty());
    }

    // Every catalogue type except the terminals, reroutes and group nodes has an entry.
    const nodes::Node_Type_Id without_entry[] = {
        node_type_id("lumarek", "surface_output"), node_type_id("blender", "material_output"), nodes::REROUTE_TYPE_ID,
        nodes::GROUP_INSTANCE_TYPE_ID, nodes::GROUP_INPUT_TYPE_ID, nodes::GROUP_OUTPUT_TYPE_ID,
    };
    size_t catalogue_with_entry = 0;
    for (const nodes::Node_Schema* s : nodes::STANDARD_SCHEMAS) {
        // The comparison works both ways: an ordinary type that lost its entry fails, and so does
        // a listed type that gained one.
        const bool expected_absent = std::find(std::begin(without_entry), std::end(without_entry), s->type_id) !=
                                     std::end(without_entry);
        auto it = r.entries.find(s->type_id);
        EXPECT_EQ(it == r.entries.end(), expected_absent) << s->namespace_ << ":" << s->name;
        // EXPECT_EQ does not stop the test, so this guard keeps the nature check from reading
        // through the end iterator.
        if (it == r.entries.end()) continue;
        catalogue_with_entry++;
        // The registered nature is the catalogue's.
        EXPECT_EQ(it->second.nature, s->nature) << s->namespace_ << ":" << s->name;
    }
    EXPECT_EQ(catalogue_with_entry, 59u);  // plus six keys of types without a schema
}

TEST(MaterialIR_Registry, SharedEntries) {
    const material_ir::Material_Node_Registry r = material_ir::material_node_registry_create_default(nullptr);
    struct Family {
        std::vector<nodes::Node_Type_Id> keys;
        Node_Nature nature;
        std::string_view name;
    };
    const Family families[] = {
        {{node_type_id("core", "add_float"), node_type_id("mtlx", "ND_add_float"), node_type_id("blender", "math_add")},
         Node_Nature::Pure_Function,
         "add"},
        {{node_type_id("core", "multiply_float"), node_type_id("mtlx", "ND_multiply_float"),
          node_type_id("blender", "math_mul")},
         Node_Nature::Pure_Function,
         "multiply"},
        {{node_type_id("lumarek", "image_texture"), node_type_id("mtlx", "ND_image_color3"),
          node_type_id("mtlx", "ND_image_float")},
         Node_Nature::Texture_Sample,
         "image_texture"},
    };
    for (const Family& f : families) {
        // The first key's emitter is the reference for its family, so the table needs no emitter
        // names; nature and name are still checked against fixed values.
        const Material_Node_Entry& first = r.entries.at(f.keys[0]);
        for (nodes::Node_Type_Id k : f.keys) {
            const Material_Node_Entry& e = r.entries.at(k);
            EXPECT_EQ(e.emit, first.emit);
            EXPECT_EQ(e.nature, f.nature);
            EXPECT_EQ(e.name, f.name);
        }
    }
    // Sharing an entry means something only if the ids differ: two types that hashed to one id
    // would pass the loop above without being registered separately.
    EXPECT_NE(node_type_id("lumarek", "image_texture"), node_type_id("mtlx", "ND_image_color3"));
    // Guards against the opposite mistake, one emitter behind all families, which the loop above
    // would also accept.
    EXPECT_NE(r.entries.at(node_type_id("core", "add_float")).emit,
              r.entries.at(node_type_id("core", "multiply_float")).emit);
}

TEST(MaterialIR_Registry, RegisteringAnExistingKeyReplacesItsEntry) {
    material_ir::Material_Node_Registry r = material_ir::material_node_registry_create_default(nullptr);
    const Material_Node_Entry replacement{Node_Nature::Context_Input, &material_ir::emit_blender_tex_coord, "mine"};
    material_ir::register_node(&r.entries, "core", "math", replacement, r.allocator);
    // The key is already present, so the count stays at 65. Checking emitter, name and nature
    // together shows that the whole entry is replaced, not merged with the old one.
    EXPECT_EQ(r.entries.size(), 65u);
    const Material_Node_Entry& e = r.entries.at(node_type_id("core", "math"));
    EXPECT_EQ(e.emit, &material_ir::emit_blender_tex_coord);
    EXPECT_EQ(e.name, "mine");
    EXPECT_EQ(e.nature, Node_Nature::Context_Input);

    // The plain create function registers nothing, so a single registration gives a size of
    // exactly one.
    material_ir::Material_Node_Registry empty = material_ir::material_node_registry_create(nullptr);
    EXPECT_TRUE(empty.entries.empty());
    material_ir::register_node(&empty.entries, "x", "y", replacement, empty.allocator);
    EXPECT_EQ(empty.entries.size(), 1u);
}

TEST(MaterialIR_Registry, DispatchByPath) {
    const material_ir::Material_Node_Registry r = material_ir::material_node_registry_create_default(nullptr);
    const nodes::Node_Type_Id diffuse = node_type_id("core", "closure_diffuse");
    const nodes::Node_Type_Id mix = node_type_id("core", "closure_mix");
    const nodes::Node_Type_Id math = node_type_id("core", "math");
    // A closure type answers only on the closure path and a math type only on the value path, so a
    // caller can tell from a null result that it took the wrong path.
    EXPECT_EQ(material_ir::registry_find_value_entry(&r, diffuse), nullptr);
    EXPECT_NE(material_ir::registry_find_closure_entry(&r, diffuse), nullptr);
    EXPECT_NE(material_ir::registry_find_closure_entry(&r, mix), nullptr);
    EXPECT_NE(material_ir::registry_find_value_entry(&r, math), nullptr);
    EXPECT_EQ(material_ir::registry_find_closure_entry(&r, math), nullptr);
    EXPECT_EQ(material_ir::registry_find_value_entry(&r, nodes::REROUTE_TYPE_ID), nullptr);
    // A null registry yields a null entry instead of being dereferenced.
    EXPECT_EQ(material_ir::registry_find_value_entry(nullptr, math), nullptr);

    // An entry without an emitter is not usable on either path.
    material_ir::Material_Node_Registry custom = material_ir::material_node_registry_create(nullptr);
    // The key is present here, so the null result below shows that the lookup also tests the emit
    // pointer; callers may then call through any entry they get.
    material_ir::register_node(&custom.entries, "core", "math", Material_Node_Entry{Node_Nature::Pure_Function, nullptr, "x"},
                               custom.allocator);
    EXPECT_EQ(material_ir::registry_find_value_entry(&custom, math), nullptr);
}

TEST(MaterialIR_Registry, ClosureOutputOnTheValuePathFallsBack) {
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    const nodes::Node_Handle diffuse = mir_test::add(g, nodes::CORE_CLOSURE_DIFFUSE_SCHEMA);
    const nodes::Node_Handle m = mir_test::add(g, nodes::CORE_MATH_SCHEMA);
    mir_test::link(g, diffuse, "bsdf", m, "value1");
    mir_test::Compilation c(g);
    // The capture has to start before the resolve call, because the warning is written during it.
    lmk_test::Log_Capture log;
    const std::string text = material_ir::resolve_float_expr(&g, m, "value1", &c.ctx);
    const std::string err = log.text();
    EXPECT_EQ(text, "0.0f");  // a Closure output carries no value
    EXPECT_NE(err.find(common::format("[WARN ] [MATERIAL] Node %d (core:closure_diffuse) of material 0 is unhandled: "
                                      "its output 'bsdf' reads as its stored value\n",
                                      diffuse)),
              std::string::npos)
        << err;
    // The fallback is written in place, so it declares no variable.
    EXPECT_TRUE(c.lines.empty());
}

}  // namespace
