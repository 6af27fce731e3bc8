/*
 * Sockets are found by node and identifier, and the found handles then serve linking and value
 * writes. The setters all go through `value`, which looks up inputs only. `expect_deaths` stands
 * apart and runs a table of calls that must abort.
 */
#pragma once
// Small helpers for building material graphs in the node-editor tests.

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "nodes/graph.h"
#include "nodes/schema.h"

namespace ui_nodes_test {

inline nodes::Socket_Handle in(const nodes::Node_Graph* g, nodes::Node_Handle n, std::string_view id) {
    nodes::Socket_Handle s = nodes::socket_find_by_identifier(g, n, false, id);
    // A missing identifier fails the test without stopping it, so the caller still receives
    // INVALID_SOCKET.
    EXPECT_NE(s, nodes::INVALID_SOCKET) << "no input " << id;
    return s;
}

inline nodes::Socket_Handle out(const nodes::Node_Graph* g, nodes::Node_Handle n, std::string_view id) {
    nodes::Socket_Handle s = nodes::socket_find_by_identifier(g, n, true, id);
    EXPECT_NE(s, nodes::INVALID_SOCKET) << "no output " << id;
    return s;
}

inline void connect(nodes::Node_Graph* g, nodes::Node_Handle from, std::string_view from_id, nodes::Node_Handle to,
                    std::string_view to_id) {
    nodes::link_create(g, from, out(g, from, from_id), to, in(g, to, to_id));
}

inline nodes::Socket_Value& value(nodes::Node_Graph* g, nodes::Node_Handle n, std::string_view id) {
    // A reference into the graph, so assigning to it edits the socket in place.
    return nodes::socket_get(g, in(g, n, id)).value;
}

inline void set_float(nodes::Node_Graph* g, nodes::Node_Handle n, std::string_view id, float v) {
    value(g, n, id) = nodes::socket_value_float(v);
}

inline void set_color(nodes::Node_Graph* g, nodes::Node_Handle n, std::string_view id, float r, float gr, float b) {
    value(g, n, id) = nodes::socket_value_floats(r, gr, b);
}

inline void set_int(nodes::Node_Graph* g, nodes::Node_Handle n, std::string_view id, int v) {
    value(g, n, id) = nodes::socket_value_int(v);
}

// A broken precondition and the text it must stop the program with.
struct Death_Case {
    // A plain function pointer takes only lambdas without captures, so each case builds its own
    // state.
    void (*call)();
    const char* text;  // a regular expression
};

inline void expect_deaths(std::span<const Death_Case> cases) {
    // Threadsafe style re-runs the test binary for each death check instead of continuing in a
    // bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Death_Case& c : cases) EXPECT_DEATH(c.call(), c.text);
}

}  // namespace ui_nodes_test
