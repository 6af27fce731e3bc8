// Uniform slots: assignment rules, block contents, and agreement between the
// slot lookup and the block extraction on random graphs.

#include <cstring>
#include <random>

#include "material_ir_test_util.h"

namespace {

using namespace mir_test;
using material_ir::Uniform_Array;

// Views one vector slot as four consecutive floats, so the tests can index its lanes.
const float* vec(const Material_Uniforms& u, int i) { return reinterpret_cast<const float*>(&u.vectors[i]); }

// Checks raw bytes rather than fields, so a stray write into another array or into padding is
// caught too. The range [from, from + size) is skipped: with the offset of vectors and size 16,
// only vector slot 0 may be nonzero.
bool block_is_zero_except(const Material_Uniforms& u, size_t from, size_t size) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(&u);
    for (size_t i = 0; i < sizeof(u); i++) {
        if (i >= from && i < from + size) continue;
        if (bytes[i] != 0) return false;
    }
    return true;
}

TEST(MaterialIR_Uniforms, SingleConstantColour) {
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    const nodes::Node_Handle c = add(g, nodes::CORE_CONSTANT_COLOR_SCHEMA);
    // The colour lives in the node's output socket, so outputs can own slots as well as inputs.
    out_value(g, c, "color") = nodes::socket_value_floats(0.2f, 0.4f, 0.6f);
    Material_Uniforms u;
    // Filled with a nonzero pattern first, so any byte the extraction fails to clear shows up in
    // the zero check below.
    std::memset((void*)&u, 0xAB, sizeof(u));
    material_ir::material_uniforms_extract(&g, &u);
    EXPECT_FLOAT_EQ(vec(u, 0)[0], 0.2f);
    EXPECT_FLOAT_EQ(vec(u, 0)[1], 0.4f);
    EXPECT_FLOAT_EQ(vec(u, 0)[2], 0.6f);
    // A colour supplies three lanes and the fourth is filled with 1.
    EXPECT_FLOAT_EQ(vec(u, 0)[3], 1.0f);
    EXPECT_TRUE(block_is_zero_except(u, offsetof(Material_Uniforms, vectors), 16));

    // Absent arguments change nothing.
    material_ir::material_uniforms_extract(nullptr, &u);
    // The block still holds the earlier colour afterwards, which shows that a null graph returns
    // before the block is cleared.
    material_ir::material_uniforms_extract(&g, nullptr);
    EXPECT_FLOAT_EQ(vec(u, 0)[0], 0.2f);
    EXPECT_FALSE(material_ir::material_uniform_find_socket_slot(nullptr, 0).found);
    EXPECT_FALSE(material_ir::material_uniform_find_socket_slot(&g, nodes::INVALID_SOCKET).found);
}

TEST(MaterialIR_Uniforms, ImageTextureSlots) {
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    const nodes::Node_Handle t = add(g, nodes::LUMAREK_IMAGE_TEXTURE_SCHEMA);
    value(g, t, "texture_index") = nodes::socket_value_int(7);
    Material_Uniforms u;
    material_ir::material_uniforms_extract(&g, &u);
    EXPECT_EQ(u.ints[0], 7);
    // One int takes 4 bytes, so this allows ints[0] and nothing else to be nonzero.
    EXPECT_TRUE(block_is_zero_except(u, offsetof(Material_Uniforms, ints), 4));
    // Neither input is linked, so being unlinked is not enough to own a slot; the lookup has to
    // leave these two out by rule.
    EXPECT_FALSE(material_ir::material_uniform_find_socket_slot(&g, in(g, t, "uv")).found);
    EXPECT_FALSE(material_ir::material_uniform_find_socket_slot(&g, in(g, t, "colorspace")).found);
    const material_ir::Uniform_Slot s = material_ir::material_uniform_find_socket_slot(&g, in(g, t, "texture_index"));
    EXPECT_TRUE(s.found);
    EXPECT_EQ(s.slot, 0u);
}

TEST(MaterialIR_Uniforms, MathOperandsByOperation) {
    struct Case {
        int op;
        bool value2_slot;
    };
    // Whether value2 owns a slot depends on the operation: 12, 33, 0 and 26 give it one, while 6,
    // 14 and 38 do not. value1 owns one in every case.
    const Case cases[] = {{6, false}, {12, true}, {33, true}, {0, true}, {14, false}, {26, true}, {38, false}};
    for (const Case& k : cases) {
        nodes::Node_Graph g = nodes::graph_create(nullptr);
        const nodes::Node_Handle m = math(g, k.op, 1, 2, true);
        // A value3 input, as some builders add, never owns a slot.
        nodes::node_add_input(&g, m, nodes::Socket_Type::Float, "value3", nodes::socket_value_float(3));
        EXPECT_TRUE(material_ir::material_uniform_find_socket_slot(&g, in(g, m, "value1")).found) << k.op;
        EXPECT_EQ(material_ir::material_uniform_find_socket_slot(&g, in(g, m, "value2")).found, k.value2_slot) << k.op;
        // The operation and the clamp flag are not uniforms. Changing either one changes the lobe
        // signature instead, as ChangeTable checks.
        for (const char* id : {"value3", "operation", "use_clamp"}) {
            EXPECT_FALSE(material_ir::material_uniform_find_socket_slot(&g, in(g, m, id)).found) << k.op << id;
        }
    }
    // A linked second operand never owns a slot.
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    const nodes::Node_Handle m = math(g, 0, 1, 2);
    // Operation 0 gives an unlinked value2 a slot, as the table shows, so the link is what removes
    // it here.
    link(g, add(g, nodes::CORE_CONSTANT_FLOAT_SCHEMA), "value", m, "value2");
    EXPECT_FALSE(material_ir::material_uniform_find_socket_slot(&g, in(g, m, "value2")).found);
}

TEST(MaterialIR_Uniforms, FullArrayStopsOnlyItsOwnKind) {
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    std::vector<nodes::Socket_Handle> floats;
    // Makes two nodes more than the 128 scalars can serve. The vector's size doubles as the
    // operand value, so node i stores i and scalars[i] must later read back i.
    while (floats.size() < 130) {
        const nodes::Node_Handle m = math(g, 6, (float)floats.size(), 0);  // one scalar each
        floats.push_back(in(g, m, "value1"));
    }
    const nodes::Node_Handle mix = add(g, nodes::CORE_MIX_COLOR_SCHEMA);  // factor: none left; a, b vectors 0, 1
    value(g, mix, "b") = nodes::socket_value_floats(0.1f, 0.2f, 0.3f);
    Material_Uniforms u;
    material_ir::material_uniforms_extract(&g, &u);
    for (size_t i = 0; i < 128; i++) {
        const material_ir::Uniform_Slot s = material_ir::material_uniform_find_socket_slot(&g, floats[i]);
        EXPECT_TRUE(s.found);
        EXPECT_EQ(s.slot, i);
        // Exact comparison is fine because whole numbers this small have exact float values.
        EXPECT_EQ(u.scalars[i], (float)i);
    }
    EXPECT_FALSE(material_ir::material_uniform_find_socket_slot(&g, floats[128]).found);
    EXPECT_FALSE(material_ir::material_uniform_find_socket_slot(&g, floats[129]).found);
    EXPECT_FALSE(material_ir::material_uniform_find_socket_slot(&g, in(g, mix, "factor")).found);
    EXPECT_EQ(material_ir::material_uniform_find_socket_slot(&g, in(g, mix, "b")).slot, 1u);
    EXPECT_FLOAT_EQ(vec(u, 1)[2], 0.3f);
    // Ints keep counting after the scalars run out. The math nodes claim no ints, so the numbering
    // starts within the mix node, where clamp_factor comes second.
    EXPECT_EQ(material_ir::material_uniform_find_socket_slot(&g, in(g, mix, "clamp_factor")).slot, 1u);
    // The list holds sockets that qualify for a slot but found their array full, in assignment
    // order. The unused value2 inputs of operation 6 never qualify, so they must not appear.
    const std::vector<nodes::Socket_Handle> over = material_ir::material_uniform_overflow_sockets(&g);
    EXPECT_EQ(over, (std::vector<nodes::Socket_Handle>{floats[128], floats[129], in(g, mix, "factor")}));
}

TEST(MaterialIR_Uniforms, DestroyedAndRerouteNodesTakeNoSlots) {
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    const nodes::Node_Handle dead = math(g, 0, 1, 2);
    const nodes::Node_Handle r = add(g, nodes::CORE_REROUTE_SCHEMA);  // its unlinked Float input
    const nodes::Node_Handle m = math(g, 0, 3, 4);
    // Destroyed only after the later nodes exist, to show that slots are worked out from the live
    // graph and not fixed at creation. With the first node alive, the last one would hold slots 2
    // and 3; without it they become 0 and 1.
    ASSERT_TRUE(nodes::node_destroy(&g, dead));
    EXPECT_FALSE(material_ir::material_uniform_find_socket_slot(&g, in(g, r, "input")).found);
    EXPECT_EQ(material_ir::material_uniform_find_socket_slot(&g, in(g, m, "value1")).slot, 0u);
    EXPECT_EQ(material_ir::material_uniform_find_socket_slot(&g, in(g, m, "value2")).slot, 1u);
}

TEST(MaterialIR_Uniforms, PackingByType) {
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    // The node has a made-up type and hand-added inputs, so nothing but the socket type can decide
    // how a value is packed.
    const nodes::Node_Handle n = nodes::node_create(&g, nodes::node_type_id("test", "packing"));
    using T = nodes::Socket_Type;
    // The 9s sit in lanes that the type does not use, and must not reach the block.
    const nodes::Socket_Handle v2 = nodes::node_add_input(&g, n, T::Vector2, "a", nodes::socket_value_floats(1, 2, 9, 9));
    const nodes::Socket_Handle v3 = nodes::node_add_input(&g, n, T::Vector3, "b", nodes::socket_value_floats(1, 2, 3, 9));
    const nodes::Socket_Handle v4 = nodes::node_add_input(&g, n, T::Vector4, "c", nodes::socket_value_floats(1, 2, 3, 4));
    const nodes::Socket_Handle rgb = nodes::node_add_input(&g, n, T::Color_RGB, "d", nodes::socket_value_floats(1, 2, 3, 9));
    // The spectral colour follows four vector inputs, so if it wrongly took a slot its first
    // value, 1, would land in vector 4.
    nodes::node_add_input(&g, n, T::Color_Spectral, "e", nodes::socket_value_floats(1, 2, 3, 4));
    nodes::node_add_input(&g, n, T::String, "f", nodes::socket_value_string("x"));
    const nodes::Socket_Handle b = nodes::node_add_input(&g, n, T::Boolean, "g", nodes::socket_value_bool(true));
    const nodes::Socket_Handle e = nodes::node_add_input(&g, n, T::Enum, "h", nodes::socket_value_int(-5));
    Material_Uniforms u;
    material_ir::material_uniforms_extract(&g, &u);
    // Unused lanes become 0, except the fourth lane of an RGB colour, which becomes 1.
    const float expect[4][4] = {{1, 2, 0, 0}, {1, 2, 3, 0}, {1, 2, 3, 4}, {1, 2, 3, 1}};
    const nodes::Socket_Handle vs[4] = {v2, v3, v4, rgb};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(material_ir::material_uniform_find_socket_slot(&g, vs[i]).slot, (uint32_t)i);
        for (int k = 0; k < 4; k++) EXPECT_EQ(vec(u, i)[k], expect[i][k]) << i << k;
    }
    EXPECT_EQ(vec(u, 4)[0], 0.0f);  // spectral colours own no slot
    EXPECT_EQ(u.ints[0], 1);
    // Enums keep their sign, and a true Boolean is stored as 1.
    EXPECT_EQ(u.ints[1], -5);
    EXPECT_EQ(material_ir::material_uniform_find_socket_slot(&g, b).slot, 0u);
    EXPECT_EQ(material_ir::material_uniform_find_socket_slot(&g, e).slot, 1u);
}

// The packed value that a socket's slot must hold.
void expect_packed(const Material_Uniforms& u, const nodes::Node_Socket& s, uint32_t slot) {
    const nodes::Socket_Value& v = s.value;
    switch (material_ir::uniform_array_for_type(s.type)) {
        case Uniform_Array::Scalars:
            // A failed ASSERT returns from this helper only. It prevents a read past the array but
            // does not stop the calling test.
            ASSERT_LT(slot, 128u);
            // Compares bits rather than values, so even a changed sign of zero would be noticed.
            EXPECT_EQ(std::memcmp(&u.scalars[slot], &v.f32[0], 4), 0);
            break;
        case Uniform_Array::Ints:
            ASSERT_LT(slot, 32u);
            // Only the first byte of a Boolean is meaningful, and any nonzero byte must become
            // exactly 1.
            if (s.type == nodes::Socket_Type::Boolean) {
                EXPECT_EQ(u.ints[slot], v.u8[0] != 0 ? 1 : 0);
            } else {
                EXPECT_EQ(u.ints[slot], v.i32[0]);
            }
            break;
        case Uniform_Array::Vectors: {
            ASSERT_LT(slot, 128u);
            const float* got = vec(u, (int)slot);
            // The last alternative, 3 lanes, covers both Vector3 and Color_RGB.
            const int lanes = s.type == nodes::Socket_Type::Vector2 ? 2 : (s.type == nodes::Socket_Type::Vector4 ? 4 : 3);
            for (int k = 0; k < lanes; k++) EXPECT_EQ(std::memcmp(&got[k], &v.f32[k], 4), 0);
            EXPECT_EQ(got[3], s.type == nodes::Socket_Type::Color_RGB ? 1.0f : (lanes == 4 ? v.f32[3] : 0.0f));
            // The lane loop stops after two lanes and the check above looks at the fourth, so the
            // third needs its own check.
            if (lanes == 2) EXPECT_EQ(got[2], 0.0f);
            break;
        }
        // The lookup reported a slot for a socket whose type has no array, so the two disagree.
        case Uniform_Array::None: ADD_FAILURE() << "slot for a type without an array"; break;
    }
}

TEST(MaterialIR_Uniforms, LookupAndExtractionAgreeOnRandomGraphs) {
    // The fixed seed lets a failing round be reproduced by running the test again.
    std::mt19937 rng(1234);
    for (int round = 0; round < 60; round++) {
        nodes::Node_Graph g = nodes::graph_create(nullptr);
        // Gives 5 to 44 nodes in the first 50 rounds and 5 to 164 in the last ten.
        const int node_count = 5 + (int)(rng() % (round < 50 ? 40 : 160));  // the last rounds exhaust arrays
        for (int i = 0; i < node_count; i++) {
            const nodes::Node_Schema* s = nodes::STANDARD_SCHEMAS[rng() % nodes::STANDARD_SCHEMA_COUNT];
            nodes::node_instantiate(&g, s);
        }
        // Random values: math operations anywhere in 0..40, floats, ints, bools.
        for (nodes::Node_Socket& s : g.sockets) {
            if (s.node == nodes::INVALID_NODE) continue;
            switch (s.type) {
                case nodes::Socket_Type::Enum:
                case nodes::Socket_Type::Int: s.value = nodes::socket_value_int((int32_t)(rng() % 41)); break;
                case nodes::Socket_Type::Boolean: s.value = nodes::socket_value_bool(rng() & 1); break;
                case nodes::Socket_Type::Float:
                case nodes::Socket_Type::Vector2:
                case nodes::Socket_Type::Vector3:
                case nodes::Socket_Type::Vector4:
                case nodes::Socket_Type::Color_RGB:
                case nodes::Socket_Type::Color_Spectral:
                    // The subtraction is unsigned and wraps below 1000, so the cast to int has to
                    // come before the cast to float. A remainder of 0 wraps, turns into -1000 as
                    // an int and gives -10.0; 2000 gives 10.0.
                    for (float& f : s.value.f32) f = (float)(int)(rng() % 2001 - 1000) / 100.0f;
                    break;
                default: break;
            }
        }
        // Random links (kept acyclic by the graph's own check).
        for (int i = 0; i < node_count * 2; i++) {
            const nodes::Node_Handle from = (nodes::Node_Handle)(rng() % g.nodes.size());
            const nodes::Node_Handle to = (nodes::Node_Handle)(rng() % g.nodes.size());
            const nodes::Node& a = g.nodes[from];
            const nodes::Node& b = g.nodes[to];
            // Nodes without outputs or inputs must be skipped first, since the random index below
            // would otherwise take a remainder by zero.
            if (a.outputs.empty() || b.inputs.empty() || !nodes::link_can_connect(&g, from, to)) continue;
            nodes::link_create(&g, from, a.outputs[rng() % a.outputs.size()], to, b.inputs[rng() % b.inputs.size()]);
        }
        // Done after linking, so the survivors may have lost links and their inputs may qualify
        // for slots again. The same node can be drawn twice. Graphs with fewer than 8 nodes lose
        // none.
        for (int i = 0; i < node_count / 8; i++) nodes::node_destroy(&g, (nodes::Node_Handle)(rng() % g.nodes.size()));

        Material_Uniforms u;
        material_ir::material_uniforms_extract(&g, &u);
        // Keyed by array and slot, because the same slot number is valid once in each array.
        std::set<std::pair<int, uint32_t>> used;
        size_t with_slot = 0;
        for (const nodes::Node_Socket& s : g.sockets) {
            // Asks about every socket in the graph, including those of destroyed nodes, which must
            // report no slot.
            const material_ir::Uniform_Slot slot = material_ir::material_uniform_find_socket_slot(&g, s.handle);
            if (!slot.found) continue;
            with_slot++;
            ASSERT_NE(s.node, nodes::INVALID_NODE);
            // An input gives up its slot once it is linked, while an output may own one whether or
            // not anything reads it.
            EXPECT_TRUE(s.is_output || s.link_count == 0);
            // insert reports false for a pair already present, which means two sockets would
            // overwrite each other.
            EXPECT_TRUE(used.insert({(int)material_ir::uniform_array_for_type(s.type), slot.slot}).second)
                << "two sockets share a slot";
            expect_packed(u, s, slot.slot);
        }
        // Every written slot belongs to some socket: the slots of each array are dense from 0.
        for (int a = 1; a <= 3; a++) {
            uint32_t count = 0;
            for (const auto& [array, slot] : used) count += array == a ? 1 : 0;
            // With n distinct slots in an array, finding 0 to n - 1 proves there are no gaps. The
            // keys rely on the three real arrays having the enum values 1 to 3.
            for (uint32_t i = 0; i < count; i++) EXPECT_TRUE(used.count({a, i})) << a << " " << i;
        }
        // Without any slot the checks above would pass without testing anything.
        EXPECT_GT(with_slot, 0u);
    }
}

}  // namespace

namespace {

TEST(MaterialIR_UniformsDeathTest, SocketHandleOutOfBounds) {
    // This style runs the test binary again for each death check instead of only forking, which
    // matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    nodes::Node_Graph g = nodes::graph_create(nullptr);
    const nodes::Node_Handle m = mir_test::math(g, 0, 1, 2);
    // Written straight into the node's input list to get past the normal functions. Valid handles
    // end at size - 1, so this one is clearly outside.
    g.nodes[m].inputs.push_back((nodes::Socket_Handle)g.sockets.size() + 5);
    Material_Uniforms u;
    EXPECT_DEATH(material_ir::material_uniforms_extract(&g, &u), "Socket handle out of bounds");
    // The first death happens in a child process, so this process goes on with the same graph and
    // can check the signature as well.
    EXPECT_DEATH(material_ir::material_compute_lobe_signature(&g), "Socket handle out of bounds");
}

}  // namespace
