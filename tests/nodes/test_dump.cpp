// Graph dump texts at every verbosity, compared with golden files.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "logging/dump.h"
#include "nodes/graph.h"
#include "nodes/schema.h"

using namespace nodes;

namespace {

// Renders node graphs to text with node_graph_dump and compares the result with golden files or
// inline strings. The dump helper returns the filled string, expect_golden reads or rewrites the
// stored text, and small_graph builds one graph with linked and unlinked inputs, a destroyed node
// and awkward socket values. The other tests pin the nil and empty texts, the float format and the
// fit with the logging entry point.
std::string read_file(const std::string& path) {
    // Binary mode keeps line endings as stored, so the comparison is byte for byte. A path that
    // cannot be opened gives an empty string, which then shows up as a mismatch.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Compares with tests/data/nodes/<name>; LMK_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const std::string& text, const std::string& name) {
    const std::string path = std::string(LMK_TEST_DATA_DIR) + "/nodes/" + name;
    if (const char* update = std::getenv("LMK_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        // The temporary stream closes at the end of this statement, so the text is complete before
        // read_file opens the same path below.
        std::ofstream(path, std::ios::binary) << text;
    }
    EXPECT_EQ(text, read_file(path)) << "golden " << path;
}

std::string dump(const Node_Graph* g, logging::Verbosity v) {
    std::string out;
    node_graph_dump(g, out, v);
    return out;
}

// texture -> mix.b, constant colour -> mix.a; a destroyed node; a node of an
// unknown type feeding the mix factor; the mix feeding the surface output
// through a diffuse closure.
Node_Graph small_graph() {
    Node_Graph g = graph_create(nullptr);
    const Node_Handle tex = node_instantiate(&g, &LUMAREK_IMAGE_TEXTURE_SCHEMA);
    // Created second and destroyed after the others exist, so the dead slot 1 lies between live
    // nodes and not at the tail.
    const Node_Handle dead = node_instantiate(&g, &CORE_MATH_SCHEMA);
    const Node_Handle k = node_instantiate(&g, &CORE_CONSTANT_COLOR_SCHEMA);
    const Node_Handle mix = node_instantiate(&g, &CORE_MIX_COLOR_SCHEMA);
    const Node_Handle odd = node_create(&g, node_type_id("studio", "custom"));
    const Socket_Handle odd_out = node_add_output(&g, odd, Socket_Type::Float, "fac", socket_value_float(0.25f));
    node_add_input(&g, odd, Socket_Type::Vector4, "q", socket_value_floats(1, -2.5f, 1e-7f, 3e25f));
    node_add_input(&g, odd, Socket_Type::Color_Spectral, "spd", socket_value_floats(0.1f, 0.2f, 0.3f, 0.4f));
    node_add_input(&g, odd, Socket_Type::Int, "n", socket_value_int(-42));
    node_add_input(&g, odd, Socket_Type::Geometry, "geo", {});
    node_add_input(&g, odd, Socket_Type::Image, "img", {});
    node_add_input(&g, odd, (Socket_Type)200, "weird", {});
    node_add_input(&g, odd, Socket_Type::String, "label", socket_value_string(graph_alloc_string(&g, "a \"b\"\n")));
    const Node_Handle diffuse = node_instantiate(&g, &CORE_CLOSURE_DIFFUSE_SCHEMA);
    const Node_Handle out = node_instantiate(&g, &LUMAREK_SURFACE_OUTPUT_SCHEMA);
    node_destroy(&g, dead);

    auto in = [&](Node_Handle n, const char* id) { return socket_find_by_identifier(&g, n, false, id); };
    auto outp = [&](Node_Handle n, const char* id) { return socket_find_by_identifier(&g, n, true, id); };
    link_create(&g, tex, outp(tex, "color"), mix, in(mix, "b"));
    link_create(&g, k, outp(k, "color"), mix, in(mix, "a"));
    link_create(&g, odd, odd_out, mix, in(mix, "factor"));
    link_create(&g, mix, outp(mix, "result"), diffuse, in(diffuse, "color"));
    // The same output already feeds the mix factor, so this gives one socket two links.
    link_create(&g, odd, odd_out, diffuse, in(diffuse, "roughness"));
    link_create(&g, diffuse, outp(diffuse, "bsdf"), out, in(out, "surface"));
    return g;
}

}  // namespace

TEST(Nodes_Dump, GoldenTextsAtEveryVerbosity) {
    // One graph serves all four levels, so the golden files differ by verbosity alone.
    Node_Graph g = small_graph();
    expect_golden(dump(&g, logging::Verbosity::Milestone), "dump_milestone.txt");
    expect_golden(dump(&g, logging::Verbosity::Overview), "dump_overview.txt");
    expect_golden(dump(&g, logging::Verbosity::Topology), "dump_topology.txt");
    expect_golden(dump(&g, logging::Verbosity::Exhaustive), "dump_exhaustive.txt");
    // Beyond Exhaustive reads as Exhaustive.
    EXPECT_EQ(dump(&g, (logging::Verbosity)7), dump(&g, logging::Verbosity::Exhaustive));
}

TEST(Nodes_Dump, NilAndEmptyGraphs) {
    EXPECT_EQ(dump(nullptr, logging::Verbosity::Exhaustive), "<nil Node_Graph>\n");
    Node_Graph g = graph_create(nullptr);
    const std::string sep(80, '=');
    const std::string header = sep + "\n=== Node_Graph (Nodes: 0, Sockets: 0, Links: 0) ===\n" + sep + "\n";
    // Exhaustive closes an empty graph with one more separator line; Milestone ends after the
    // header.
    EXPECT_EQ(dump(&g, logging::Verbosity::Exhaustive), header + sep + "\n");
    EXPECT_EQ(dump(&g, logging::Verbosity::Milestone), header);
}

TEST(Nodes_Dump, FloatsPrintAsTheShortestTextThatReadsBack) {
    // The text must be the fewest digits that convert back to the same float: one third needs all
    // eight of 0.33333334, while 0.1f + 0.2f lands on the float that 0.3 also names. 1e-7 takes an
    // exponent, 0.0001 does not.
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {0.8f, "0.8"},         {0.0f, "0"},        {-0.0f, "-0"},          {1.0f, "1"},
        {500.0f, "500"},       {1.5f, "1.5"},      {0.001f, "0.001"},      {0.1f + 0.2f, "0.3"},
        {1.0f / 3.0f, "0.33333334"}, {16777216.0f, "16777216"}, {1e-7f, "1e-07"}, {3e25f, "3e+25"},
        {0.0001f, "0.0001"},   {123456.79f, "123456.79"},
    };
    Node_Graph g = graph_create(nullptr);
    const Node_Handle n = node_create(&g, CORE_CONSTANT_FLOAT_SCHEMA.type_id);
    const Socket_Handle s = node_add_input(&g, n, Socket_Type::Float, "x", {});
    for (const Case& c : cases) {
        g.sockets[s].value = socket_value_float(c.value);
        const std::string text = dump(&g, logging::Verbosity::Topology);
        // The trailing newline stops 0.3 from matching the front of a longer number such as
        // 0.30000001.
        EXPECT_NE(text.find(std::string("    - 'x' = ") + c.text + "\n"), std::string::npos) << c.text << "\n" << text;
    }
}

TEST(Nodes_Dump, RunsAsTheLogDumper) {
    // The dumper fits the logging facility's dump signature.
    Node_Graph g = small_graph();
    // Passing means that this compiles and returns; the logged text is not checked.
    logging::dump(&g, node_graph_dump, logging::Category::Nodes, logging::Level::Trace);
    SUCCEED();
}
