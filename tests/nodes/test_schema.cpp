// Schema catalogue, instantiation and the colour ramp's element groups.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "graph_check.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

using namespace nodes;
using nodes_test::check_invariants;

namespace {

// Builds the "namespace:name" form, which node_type_id_from_string accepts and which labels
// failures throughout these tests.
std::string qualified(const Node_Schema* s) { return std::string(s->namespace_) + ":" + std::string(s->name); }

// Keeps the order of the handle list, so comparing the result checks the order of the sockets as
// well as their names. The strings are copies and stay valid when the graph changes.
std::vector<std::string> identifiers(const Node_Graph& g, const std::pmr::vector<Socket_Handle>& list) {
    std::vector<std::string> out;
    for (Socket_Handle s : list) out.emplace_back(g.sockets[s].identifier);
    return out;
}

}  // namespace

// Recomputes each id from the schema's strings, then relies on two sets to expose duplicates.
TEST(Nodes_Schema, EveryIdIsTheHashOfItsStringsAndUnique) {
    std::set<Node_Type_Id> ids;
    std::set<std::string> names;
    for (const Node_Schema* s : STANDARD_SCHEMAS) {
        ASSERT_NE(s, nullptr);
        // The namespace hash fills the low 32 bits and the name hash the high 32. The cast comes
        // before the shift because shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ(s->type_id, (Node_Type_Id)fnv1a32(s->namespace_) | ((Node_Type_Id)fnv1a32(s->name) << 32))
            << qualified(s);
        EXPECT_EQ(s->type_id, node_type_id_from_string(qualified(s)));
        EXPECT_TRUE(s->namespace_ == "core" || s->namespace_ == "blender" || s->namespace_ == "mtlx" ||
                    s->namespace_ == "lumarek")
            << qualified(s);
        ids.insert(s->type_id);
        names.insert(qualified(s));
        // The lookup must return the very same object, since callers compare schemas by address.
        EXPECT_EQ(schema_find_by_type_id(s->type_id), s);
    }
    // A set drops duplicates, so two schemas with a colliding id or the same name would bring the
    // size below 65.
    EXPECT_EQ(ids.size(), 65u);
    EXPECT_EQ(names.size(), 65u);
    // Zero and unregistered ids both give null, so a caller has to test the result before reading
    // it.
    EXPECT_EQ(schema_find_by_type_id(0), nullptr);
    EXPECT_EQ(schema_find_by_type_id(node_type_id("core", "no_such_node")), nullptr);
    // Spot checks on the catalogue order. A schema inserted in the middle shifts the later indices
    // and shows up here.
    EXPECT_EQ(STANDARD_SCHEMAS[0], &LUMAREK_SURFACE_OUTPUT_SCHEMA);
    EXPECT_EQ(STANDARD_SCHEMAS[22], &CORE_MATH_SCHEMA);
    EXPECT_EQ(STANDARD_SCHEMAS[30], &BLENDER_COLOR_RAMP_SCHEMA);
    EXPECT_EQ(STANDARD_SCHEMAS[39], &MTLX_ADD_COLOR3_SCHEMA);
    EXPECT_EQ(STANDARD_SCHEMAS[64], &MTLX_ARTISTIC_IOR_SCHEMA);
    EXPECT_EQ(qualified(STANDARD_SCHEMAS[63]), "mtlx:ND_place2d_vector2");
    // These ids also exist as separate constants, which have to agree with the schemas' own ids.
    EXPECT_EQ(CORE_REROUTE_SCHEMA.type_id, REROUTE_TYPE_ID);
    EXPECT_EQ(CORE_GROUP_INSTANCE_SCHEMA.type_id, GROUP_INSTANCE_TYPE_ID);
    EXPECT_EQ(CORE_GROUP_INPUT_SCHEMA.type_id, GROUP_INPUT_TYPE_ID);
    EXPECT_EQ(CORE_GROUP_OUTPUT_SCHEMA.type_id, GROUP_OUTPUT_TYPE_ID);
    EXPECT_EQ(CORE_CONSTANT_FLOAT_SCHEMA.type_id, CONSTANT_FLOAT_TYPE_ID);
    EXPECT_EQ(LUMAREK_ATTRIBUTE_SCHEMA.type_id, ATTRIBUTE_TYPE_ID);
}

// Structural rules that hold for every schema of the catalogue.
TEST(Nodes_Schema, SocketListsFollowTheCatalogueRules) {
    int context_defaults = 0, variadic = 0;
    for (const Node_Schema* s : STANDARD_SCHEMAS) {
        const std::string q = qualified(s);
        // Reset for each schema. Once an output has been seen, any further input breaks the rule
        // that inputs come first.
        bool seen_output = false;
        // The key includes the direction, so an input and an output may both be called "color",
        // but two inputs may not.
        std::set<std::pair<bool, std::string_view>> unique;
        for (const Socket_Desc& d : s->sockets) {
            if (d.is_output) seen_output = true;
            EXPECT_FALSE(!d.is_output && seen_output) << q << ": input after outputs";
            EXPECT_TRUE(unique.insert({d.is_output, d.identifier}).second) << q << "." << d.identifier;
            // Comparing two booleans checks both directions: an enum socket has a table, and no
            // other type has one.
            EXPECT_EQ(d.enum_def != nullptr, d.type == Socket_Type::Enum) << q << "." << d.identifier;
            // Just two range forms are allowed, 0..0 and 0..1.
            EXPECT_TRUE((d.ui_min == 0 && d.ui_max == 0) || (d.ui_min == 0 && d.ui_max == 1)) << q;
            if (d.type == Socket_Type::Closure) {
                // Together with the hint check further down this makes closure type and closure
                // hint imply each other. Closures have no literal value, so all default bytes are
                // zero.
                EXPECT_EQ(d.hint, Socket_Hint::Closure) << q;
                for (uint8_t b : d.default_value.u8) EXPECT_EQ(b, 0) << q;
            }
            if (d.hint == Socket_Hint::Closure) EXPECT_EQ(d.type, Socket_Type::Closure) << q;
            if (d.type == Socket_Type::Enum) {
                EXPECT_EQ(d.hint, Socket_Hint::Inline_Property) << q;
                // Enum sockets start at option 0 and are inputs edited inline on the node.
                EXPECT_EQ(d.default_value.i32[0], 0) << q;
                EXPECT_FALSE(d.is_output);
            }
            if (d.hint == Socket_Hint::Context_Default) {
                context_defaults++;
                EXPECT_FALSE(d.is_output);
            }
        }
        // The colour ramp is the only variadic schema. A second one would need this check and the
        // count below changed.
        if (s->dynamic_kind == Schema_Dynamic_Kind::Variadic) {
            variadic++;
            EXPECT_EQ(s, &BLENDER_COLOR_RAMP_SCHEMA);
        } else {
            EXPECT_TRUE(s->element_sockets.empty()) << q;
            // One comparison covers three counts: non-negative numbers sum to zero only if each of
            // them is zero.
            EXPECT_EQ(s->min_elements + s->max_elements + s->default_elements, 0) << q;
        }
        EXPECT_EQ(s->custom_init, nullptr) << q;
    }
    // normal of the OpenPBR surface and six closure leaves; uv, 3 x vector, texcoord.
    EXPECT_EQ(context_defaults, 12);
    EXPECT_EQ(variadic, 1);
    EXPECT_EQ(BLENDER_COLOR_RAMP_SCHEMA.min_elements, 1);
    EXPECT_EQ(BLENDER_COLOR_RAMP_SCHEMA.max_elements, 32);
    EXPECT_EQ(BLENDER_COLOR_RAMP_SCHEMA.default_elements, 2);
    EXPECT_EQ(CORE_GROUP_INSTANCE_SCHEMA.dynamic_kind, Schema_Dynamic_Kind::Group);
    // The group schemas list no sockets of their own, so their nodes start without any.
    for (const Node_Schema* s : {&CORE_GROUP_INSTANCE_SCHEMA, &CORE_GROUP_INPUT_SCHEMA, &CORE_GROUP_OUTPUT_SCHEMA})
        EXPECT_TRUE(s->sockets.empty());
}

// One line per schema and per socket: every field of the catalogue, compared
// with tests/data/nodes/catalogue.txt (LMK_UPDATE_GOLDEN=1 rewrites it).
TEST(Nodes_Schema, CatalogueMatchesItsTable) {
    // %g keeps six significant digits, so a float such as 0.3f prints as 0.3 and the table stays
    // readable. Differences beyond the sixth digit do not appear.
    auto number = [](float x) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%g", (double)x);
        return std::string(buf);
    };
    // Turns a default value into text according to its type and flags stray bytes in the part of
    // the 16-byte value that the type does not use.
    auto value_text = [&](const Socket_Desc& d) {
        const Socket_Value& v = d.default_value;
        int used = 0;  // bytes that the type reads; the rest must be zero
        std::string text;
        switch (d.type) {
            case Socket_Type::Float: used = 4; text = number(v.f32[0]); break;
            case Socket_Type::Int: used = 4; text = std::to_string(v.i32[0]); break;
            case Socket_Type::Enum: used = 4; text = "enum" + std::to_string(v.i32[0]); break;
            case Socket_Type::Boolean: used = 1; text = v.u8[0] ? "true" : "false"; break;
            // A string fills all 16 bytes, so the loop below has nothing left to check for it.
            case Socket_Type::String: used = 16; text = "\"" + std::string(socket_value_get_string(v)) + "\""; break;
            case Socket_Type::Vector2: used = 8; text = "(" + number(v.f32[0]) + "," + number(v.f32[1]) + ")"; break;
            case Socket_Type::Vector3:
            case Socket_Type::Color_RGB:
                used = 12;
                text = "(" + number(v.f32[0]) + "," + number(v.f32[1]) + "," + number(v.f32[2]) + ")";
                break;
            // Types without a printable value leave used at 0, so all 16 bytes have to be zero.
            default: text = "-"; break;
        }
        // A Float uses bytes 0 to 3, so 4 to 15 are checked. A nonzero byte adds a marker to the
        // line, which then no longer matches the stored table.
        for (int i = used; i < 16; i++)
            if (v.u8[i] != 0) return text + " !nonzero";
        return text;
    };
    // The group letter tells fixed sockets (S) from the repeating element sockets (E).
    auto socket_line = [&](const Socket_Desc& d, const char* group) {
        std::string line = std::string("  ") + group + (d.is_output ? " out " : " in ") + std::string(d.identifier) +
                           " " + enum_name(d.type) + " " + value_text(d) + " ui" + number(d.ui_min) + ".." +
                           number(d.ui_max) + " " + enum_name(d.hint);
        if (d.enum_def) line += " enum=" + std::string(d.enum_def->identifier);
        return line + "\n";
    };
    std::string text;
    for (size_t i = 0; i < STANDARD_SCHEMA_COUNT; i++) {
        const Node_Schema* s = STANDARD_SCHEMAS[i];
        // The index starts the line, so a reordering of the catalogue changes the text even when
        // the schemas stay the same.
        text += std::to_string(i) + " " + qualified(s) + " " + enum_name(s->nature) + " " +
                enum_name(s->dynamic_kind) + " " + std::to_string(s->min_elements) + " " +
                std::to_string(s->max_elements) + " " + std::to_string(s->default_elements) + "\n";
        for (const Socket_Desc& d : s->sockets) text += socket_line(d, "S");
        for (const Socket_Desc& d : s->element_sockets) text += socket_line(d, "E");
    }
    // The enum tables follow the schemas as value=name pairs, because socket lines carry just the
    // identifier of an enum.
    for (const Enum_Def* e : {&MATH_OPERATION_ENUM, &MIX_BLEND_TYPE_ENUM, &MAPPING_VECTOR_TYPE_ENUM,
                              &COLOR_RAMP_INTERPOLATION_ENUM, &WAVE_TYPE_ENUM, &WAVE_PROFILE_ENUM}) {
        text += "ENUM " + std::string(e->identifier) + ":";
        for (const Enum_Option& o : e->options) text += " " + std::to_string(o.value) + "=" + std::string(o.name);
        text += "\n";
    }

    const std::string path = std::string(LMK_TEST_DATA_DIR) + "/nodes/catalogue.txt";
    // Only the exact value "1" rewrites the file. The temporary stream is destroyed at the end of
    // its statement, which flushes and closes it before the file is read again, so an updating run
    // compares against what it has just written.
    if (const char* update = std::getenv("LMK_UPDATE_GOLDEN"); update && std::string(update) == "1")
        std::ofstream(path, std::ios::binary) << text;
    // Binary mode on both sides prevents newline translation, which would make the comparison
    // depend on the platform.
    std::ifstream f(path, std::ios::binary);
    std::stringstream golden;
    // If the file cannot be opened nothing is copied, the golden text stays empty and the
    // comparison fails.
    golden << f.rdbuf();
    EXPECT_EQ(text, golden.str()) << "golden " << path;
}

TEST(Nodes_Schema, EnumerationTables) {
    struct Case {
        const Enum_Def* def;
        const char* identifier;
        size_t count;
        const char* last;
    } cases[] = {
        {&MATH_OPERATION_ENUM, "core:math_operation", 39, "To_Degrees"},
        {&MIX_BLEND_TYPE_ENUM, "core:blend_type", 19, "Value"},
        {&MAPPING_VECTOR_TYPE_ENUM, "blender:mapping_vector_type", 4, "Normal"},
        {&COLOR_RAMP_INTERPOLATION_ENUM, "blender:color_ramp_interpolation", 5, "B_Spline"},
        {&WAVE_TYPE_ENUM, "blender:wave_type", 2, "Rings"},
        {&WAVE_PROFILE_ENUM, "blender:wave_profile", 3, "Triangle"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.def->identifier, c.identifier);
        // Fatal, because the loop below indexes the options up to the expected count.
        ASSERT_EQ(c.def->options.size(), c.count) << c.identifier;
        // Values are dense and start at 0, so an option's value is also its index; 39 operations
        // run from 0 to 38.
        for (size_t i = 0; i < c.count; i++) EXPECT_EQ(c.def->options[i].value, (int64_t)i) << c.identifier;
        EXPECT_EQ(c.def->options.back().name, c.last);
    }
    // Samples from the middle catch a swap of names that the count and the last name would miss.
    EXPECT_EQ(MATH_OPERATION_ENUM.options[23].name, "Modulo");
    EXPECT_EQ(MIX_BLEND_TYPE_ENUM.options[9].name, "Soft_Light");
    // Compared by address: the socket must refer to this table itself, not to an equal copy.
    EXPECT_EQ(schema_find_socket(&CORE_MATH_SCHEMA, false, "operation")->enum_def, &MATH_OPERATION_ENUM);
    EXPECT_EQ(schema_find_socket(&BLENDER_TEX_WAVE_SCHEMA, false, "wave_profile")->enum_def, &WAVE_PROFILE_ENUM);
}

TEST(Nodes_Schema, SocketDescriptionsByDirection) {
    const Socket_Desc* in = schema_find_socket(&BLENDER_INVERT_SCHEMA, false, "color");
    const Socket_Desc* out = schema_find_socket(&BLENDER_INVERT_SCHEMA, true, "color");
    // Stops before the dereferences below if either lookup returned null.
    ASSERT_TRUE(in && out);
    // Both sockets are named "color" and differ in their defaults, 0 for the input and 1 for the
    // output, which proves that the direction argument selects the right one.
    EXPECT_EQ(in->default_value.f32[0], 0.0f);
    EXPECT_EQ(out->default_value.f32[0], 1.0f);
    // Identifiers are case sensitive.
    EXPECT_EQ(schema_find_socket(&BLENDER_INVERT_SCHEMA, false, "Color"), nullptr);
    // Both ends are Vector3 although the schema's name says vector2.
    EXPECT_EQ(schema_find_socket(&MTLX_PLACE2D_VECTOR2_SCHEMA, false, "texcoord")->type, Socket_Type::Vector3);
    EXPECT_EQ(schema_find_socket(&MTLX_PLACE2D_VECTOR2_SCHEMA, true, "out")->type, Socket_Type::Vector3);
    EXPECT_EQ(schema_find_socket(&LUMAREK_IMAGE_TEXTURE_SCHEMA, false, "texture_index")->hint,
              Socket_Hint::Texture_Index);
    EXPECT_EQ(schema_find_socket(&LUMAREK_IMAGE_TEXTURE_SCHEMA, false, "colorspace")->hint,
              Socket_Hint::Inline_Property);
    EXPECT_EQ(schema_find_socket(&BLENDER_RGB_CURVE_SCHEMA, false, "g_pt_1")->hint, Socket_Hint::Inline_Property);
    const Socket_Desc* roughness = schema_find_socket(&LUMAREK_OPEN_PBR_SURFACE_SCHEMA, false, "specular_roughness");
    // Allows a few units of rounding, unlike the exact comparisons around it.
    EXPECT_FLOAT_EQ(roughness->default_value.f32[0], 0.3f);
    EXPECT_EQ(roughness->ui_max, 1.0f);
    // An index of refraction such as 1.5 does not fit 0..1, so this socket has the 0..0 range
    // form.
    EXPECT_EQ(schema_find_socket(&LUMAREK_OPEN_PBR_SURFACE_SCHEMA, false, "specular_ior")->ui_max, 0.0f);
    EXPECT_EQ(LUMAREK_OPEN_PBR_SURFACE_SCHEMA.sockets.size(), 32u);
}

// Walks through nodes of several kinds in one graph, checking that values are copied from the
// schema and that text is replaced by the graph's own interned copy.
TEST(Nodes_Schema, InstantiationCopiesDefaultsAndInternsStrings) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle c = node_instantiate(&g, &CORE_CONSTANT_FLOAT_SCHEMA);
    // Handles are indices, and the first node of an empty graph gets 0.
    EXPECT_EQ(c, 0u);
    EXPECT_EQ(g.sockets[g.nodes[c].outputs[0]].value.f32[0], 1.0f);
    const Node_Handle col = node_instantiate(&g, &CORE_CONSTANT_COLOR_SCHEMA);
    EXPECT_FLOAT_EQ(g.sockets[g.nodes[col].outputs[0]].value.f32[2], 0.8f);

    const Node_Handle tex = node_instantiate(&g, &LUMAREK_IMAGE_TEXTURE_SCHEMA);
    EXPECT_EQ(identifiers(g, g.nodes[tex].inputs), (std::vector<std::string>{"uv", "texture_index", "colorspace"}));
    // This reference and the one to color point into g.sockets, so they are last read before the
    // next node adds sockets.
    const Node_Socket& cs = g.sockets[socket_find_by_identifier(&g, tex, false, "colorspace")];
    EXPECT_EQ(socket_value_get_string(cs.value), "srgb_rec709_scene");
    // Compares addresses, not text. Interning the same string again returns the same storage, so
    // equal pointers show that the socket holds the graph's copy.
    EXPECT_EQ(socket_value_get_string(cs.value).data(), graph_alloc_string(&g, "srgb_rec709_scene").data());
    EXPECT_EQ(cs.identifier.data(), graph_alloc_string(&g, "colorspace").data());
    const Node_Socket& color = g.sockets[socket_find_by_identifier(&g, tex, true, "color")];
    EXPECT_EQ(color.value.f32[0], 1.0f);
    EXPECT_EQ(g.sockets[socket_find_by_identifier(&g, tex, true, "alpha")].value.f32[0], 1.0f);

    const Node_Handle pbr = node_instantiate(&g, &LUMAREK_OPEN_PBR_SURFACE_SCHEMA);
    const Node_Socket& surface = g.sockets[g.nodes[pbr].outputs[0]];
    EXPECT_EQ(surface.type, Socket_Type::Closure);
    // A closure output carries no literal, so its value bytes remain zero.
    for (uint8_t b : surface.value.u8) EXPECT_EQ(b, 0);

    const Node_Handle group = node_instantiate(&g, &CORE_GROUP_INSTANCE_SCHEMA);
    EXPECT_TRUE(g.nodes[group].inputs.empty() && g.nodes[group].outputs.empty());
    EXPECT_EQ(g.links.size(), 0u);
    EXPECT_EQ(check_invariants(g), "");
}

TEST(Nodes_Schema, NewColorRampHasTwoStopsFromBlackToWhite) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle ramp = node_instantiate(&g, &BLENDER_COLOR_RAMP_SCHEMA);
    // The input list shows the order on the node, with the element sockets after the fixed inputs.
    // Handles follow creation order instead, which puts the two outputs in between.
    EXPECT_EQ(identifiers(g, g.nodes[ramp].inputs),
              (std::vector<std::string>{"fac", "interpolation", "pos_0", "col_0", "pos_1", "col_1"}));
    EXPECT_EQ(identifiers(g, g.nodes[ramp].outputs), (std::vector<std::string>{"color", "alpha"}));
    // Socket handles run consecutively: fac, interpolation, color, alpha, pos_0, col_0, pos_1, col_1.
    ASSERT_EQ(g.sockets.size(), 8u);
    EXPECT_EQ(g.sockets[2].identifier, "color");
    EXPECT_EQ(g.sockets[4].identifier, "pos_0");
    // Stop i of n starts at i / (n - 1) in position and colour: with n = 2 that is 0 (black) and 1
    // (white).
    EXPECT_EQ(g.sockets[4].value.f32[0], 0.0f);
    EXPECT_EQ(g.sockets[5].value.f32[0], 0.0f);
    EXPECT_EQ(g.sockets[6].value.f32[0], 1.0f);
    EXPECT_EQ(g.sockets[7].value.f32[2], 1.0f);
    EXPECT_EQ(node_count_variadic_elements(&g, ramp, &BLENDER_COLOR_RAMP_SCHEMA), 2);
    // A schema that is not variadic and a null schema both count as zero elements, without an
    // error.
    EXPECT_EQ(node_count_variadic_elements(&g, ramp, &CORE_MATH_SCHEMA), 0);
    EXPECT_EQ(node_count_variadic_elements(&g, ramp, nullptr), 0);
}

TEST(Nodes_Schema, ColorRampStopLimits) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle ramp = node_instantiate(&g, &BLENDER_COLOR_RAMP_SCHEMA);
    // Thirty additions take the ramp from its 2 default stops to the maximum of 32.
    for (int i = 2; i < 32; i++) ASSERT_TRUE(node_variadic_add_element(&g, ramp));
    EXPECT_EQ(node_count_variadic_elements(&g, ramp, &BLENDER_COLOR_RAMP_SCHEMA), 32);
    // A new stop sits at 0 with a white colour.
    const Socket_Handle pos31 = socket_find_by_identifier(&g, ramp, false, "pos_31");
    ASSERT_NE(pos31, INVALID_SOCKET);
    EXPECT_EQ(g.sockets[pos31].value.f32[0], 0.0f);
    // Added stops use the plain schema default and are not spread like the initial ones.
    EXPECT_EQ(g.sockets[socket_find_by_identifier(&g, ramp, false, "col_31")].value.f32[1], 1.0f);

    size_t sockets = g.sockets.size();
    // A refused addition must leave no half-built stop behind, hence the socket count before and
    // after.
    EXPECT_FALSE(node_variadic_add_element(&g, ramp));
    EXPECT_EQ(g.sockets.size(), sockets);

    // Thirty-one removals lead from 32 down to the minimum of 1; the next one is refused.
    for (int i = 32; i > 1; i--) ASSERT_TRUE(node_variadic_remove_element(&g, ramp));
    EXPECT_EQ(node_count_variadic_elements(&g, ramp, &BLENDER_COLOR_RAMP_SCHEMA), 1);
    // Read again because the additions above have changed the total.
    sockets = g.sockets.size();
    const size_t inputs = g.nodes[ramp].inputs.size();
    EXPECT_FALSE(node_variadic_remove_element(&g, ramp));
    EXPECT_EQ(g.nodes[ramp].inputs.size(), inputs);
    EXPECT_EQ(g.sockets.size(), sockets);

    // Non-variadic and destroyed nodes.
    const Node_Handle math = node_instantiate(&g, &CORE_MATH_SCHEMA);
    EXPECT_FALSE(node_variadic_add_element(&g, math));
    EXPECT_FALSE(node_variadic_remove_element(&g, math));
    const Node_Handle dead = node_instantiate(&g, &BLENDER_COLOR_RAMP_SCHEMA);
    node_destroy(&g, dead);
    // A destroyed node's handle is still in range, so the call returns false; a handle out of
    // range ends the process instead, as the death tests below show.
    EXPECT_FALSE(node_variadic_add_element(&g, dead));
    EXPECT_FALSE(node_variadic_remove_element(&g, dead));
    EXPECT_EQ(check_invariants(g), "");
}

// Follows a removal through everything it touches: the links, the link counts at the far end, the
// node's input list and the socket slots.
TEST(Nodes_Schema, RemovingALinkedStopRemovesItsLinks) {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle k = node_instantiate(&g, &CORE_CONSTANT_COLOR_SCHEMA);
    const Node_Handle f = node_instantiate(&g, &CORE_CONSTANT_FLOAT_SCHEMA);
    const Node_Handle ramp = node_instantiate(&g, &BLENDER_COLOR_RAMP_SCHEMA);
    // A third stop is added so that the one removed later is not one of the two defaults.
    ASSERT_TRUE(node_variadic_add_element(&g, ramp));
    // These handles are kept past the removal to look at the emptied slots afterwards.
    const Socket_Handle col2 = socket_find_by_identifier(&g, ramp, false, "col_2");
    const Socket_Handle pos2 = socket_find_by_identifier(&g, ramp, false, "pos_2");
    const Socket_Handle kout = g.nodes[k].outputs[0];
    link_create(&g, f, g.nodes[f].outputs[0], ramp, socket_find_by_identifier(&g, ramp, false, "fac"));
    link_create(&g, k, kout, ramp, socket_find_by_identifier(&g, ramp, false, "col_0"));
    // The third of four links is the one that will go, so the link after it has to be renumbered.
    link_create(&g, k, kout, ramp, col2);
    link_create(&g, f, g.nodes[f].outputs[0], ramp, socket_find_by_identifier(&g, ramp, false, "pos_1"));
    EXPECT_EQ(g.sockets[kout].link_count, 2);

    ASSERT_TRUE(node_variadic_remove_element(&g, ramp));
    ASSERT_EQ(g.links.size(), 3u);
    for (size_t i = 0; i < g.links.size(); i++) {
        // A link's handle equals its index, also after a removal from the middle.
        EXPECT_EQ(g.links[i].handle, i);
        EXPECT_NE(g.links[i].to_socket, col2);
    }
    // The colour node fed col_0 and col_2, so its output's link count drops from 2 to 1.
    EXPECT_EQ(g.sockets[kout].link_count, 1);
    EXPECT_EQ(identifiers(g, g.nodes[ramp].inputs),
              (std::vector<std::string>{"fac", "interpolation", "pos_0", "col_0", "pos_1", "col_1"}));
    // Removed sockets are cleared in place and not erased, which leaves the handles of other
    // sockets unchanged.
    for (Socket_Handle s : {pos2, col2}) {
        EXPECT_EQ(g.sockets[s].node, INVALID_NODE);
        EXPECT_EQ(g.sockets[s].link_count, 0);
        EXPECT_TRUE(g.sockets[s].identifier.empty());
    }
    EXPECT_EQ(node_count_variadic_elements(&g, ramp, &BLENDER_COLOR_RAMP_SCHEMA), 2);

    // The next stop reuses the names with new handles at the end.
    const size_t sockets = g.sockets.size();
    ASSERT_TRUE(node_variadic_add_element(&g, ramp));
    // The cleared slots are not recycled: pos_2 and col_2 come back with the next two handles at
    // the end.
    EXPECT_EQ(socket_find_by_identifier(&g, ramp, false, "pos_2"), sockets);
    EXPECT_EQ(socket_find_by_identifier(&g, ramp, false, "col_2"), sockets + 1);
    EXPECT_EQ(check_invariants(g), "");
}

TEST(Nodes_Schema, CountingStopsAtTheFirstGap) {
    Node_Graph g = graph_create(nullptr);
    // Creates a bare node without the schema's sockets, so the inputs can be laid out with a hole
    // at index 1.
    const Node_Handle ramp = node_create(&g, BLENDER_COLOR_RAMP_SCHEMA.type_id);
    for (const char* id : {"pos_0", "col_0", "pos_2", "col_2"})
        node_add_input(&g, ramp, Socket_Type::Float, id, socket_value_float(0.5f));
    // Counting looks for index 0, 1 and so on and stops at the first missing one, so stop 2 is not
    // seen.
    EXPECT_EQ(node_count_variadic_elements(&g, ramp, &BLENDER_COLOR_RAMP_SCHEMA), 1);
    // The new element takes the counted number as its index, here 1. That fills the hole, and the
    // count jumps from 1 to 3 because stop 2 now connects.
    ASSERT_TRUE(node_variadic_add_element(&g, ramp));
    EXPECT_NE(socket_find_by_identifier(&g, ramp, false, "pos_1"), INVALID_SOCKET);
    EXPECT_NE(socket_find_by_identifier(&g, ramp, false, "col_1"), INVALID_SOCKET);
    EXPECT_EQ(node_count_variadic_elements(&g, ramp, &BLENDER_COLOR_RAMP_SCHEMA), 3);
}

TEST(Nodes_Schema, BrokenPreconditionsOfInstantiation) {
    // In this style GoogleTest runs the binary again for each death test instead of continuing in
    // a plain fork, which matters if threads exist. The crash happens in the child process, so g
    // stays usable here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Node_Graph g = graph_create(nullptr);
    EXPECT_DEATH(node_instantiate(nullptr, &CORE_MATH_SCHEMA), "Graph pointer is nil");
    EXPECT_DEATH(node_instantiate(&g, nullptr), "Schema pointer is nil");
    // The graph is still empty, so even handle 0 is out of bounds.
    EXPECT_DEATH(node_variadic_add_element(&g, 0), "Node handle out of bounds");
}

// Schemas built by callers: default stops spread evenly, and a Custom
// schema's init runs after the fixed sockets.
TEST(Nodes_Schema, DefaultStopsSpreadEvenlyAndCustomInitRuns) {
    // Static storage keeps these descriptions alive for the schema that refers to them, and lets
    // both be constant expressions.
    static constexpr Socket_Desc element[] = {
        {"pos", Socket_Type::Float, false, socket_value_float(0)},
        {"col", Socket_Type::Color_RGB, false, socket_value_floats(1, 1, 1, 0.5f)},
        {"name", Socket_Type::String, false, socket_value_string("stop")},
    };
    // At least 1, at most 8 and by default 5 elements. Five is below the maximum, so the refused
    // addition at the end of the test is not caused by the limit.
    static constexpr Node_Schema five = {node_type_id("test", "ramp5"), "test", "ramp5", Node_Nature::Pure_Function,
                                         {}, Schema_Dynamic_Kind::Variadic, element, 1, 8, 5, nullptr};
    Node_Graph g = graph_create(nullptr);
    const Node_Handle n = node_instantiate(&g, &five);
    EXPECT_EQ(node_count_variadic_elements(&g, n, &five), 5);
    // Stop i of 5 sits at i / 4, so stop 3 is at 0.75. These fractions are exact in binary, which
    // permits EXPECT_EQ.
    const float expected[] = {0, 0.25f, 0.5f, 0.75f, 1};
    for (int i = 0; i < 5; i++) {
        const std::string pos = "pos_" + std::to_string(i), col = "col_" + std::to_string(i);
        EXPECT_EQ(g.sockets[socket_find_by_identifier(&g, n, false, pos)].value.f32[0], expected[i]);
        const Socket_Value c = g.sockets[socket_find_by_identifier(&g, n, false, col)].value;
        // The colour follows the position, giving a grey ramp in place of the schema's white.
        EXPECT_EQ(c.f32[1], expected[i]);
        EXPECT_EQ(c.f32[3], 0.5f);  // the fourth component keeps the schema's value
        const Socket_Value name = g.sockets[socket_find_by_identifier(&g, n, false, "name_" + std::to_string(i))].value;
        EXPECT_EQ(socket_value_get_string(name), "stop");
        // Element strings are interned in the graph just like those of fixed sockets.
        EXPECT_EQ(socket_value_get_string(name).data(), graph_alloc_string(&g, "stop").data());
    }

    // Static, because the init lambda below may not capture if it is to convert to a plain
    // function pointer.
    static int calls = 0;
    static constexpr Socket_Desc fixed[] = {{"x", Socket_Type::Float, false, socket_value_float(2)}};
    static constexpr Node_Schema custom = {
        node_type_id("test", "custom"), "test", "custom", Node_Nature::Custom, fixed, Schema_Dynamic_Kind::Custom,
        {}, 0, 0, 0,
        [](Node_Graph* graph, Node_Handle node, void* user) {
            calls++;
            // Instantiation passes no user data to the init function.
            EXPECT_EQ(user, nullptr);
            // The fixed input "x" is already present, which shows that init runs after the fixed
            // sockets are created.
            EXPECT_EQ(node_get(graph, node).inputs.size(), 1u);
            node_add_output(graph, node, Socket_Type::Float, "y", {});
        }};
    const Node_Handle c = node_instantiate(&g, &custom);
    EXPECT_EQ(calls, 1);
    // The schema declares no output, so the single one here is the "y" added by init.
    EXPECT_EQ(g.nodes[c].outputs.size(), 1u);
    // Only catalogue types grow or shrink element groups.
    EXPECT_FALSE(node_variadic_add_element(&g, n));
}
