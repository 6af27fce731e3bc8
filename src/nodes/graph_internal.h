#pragma once
// Helpers shared by the graph source files of this directory (not for users
// of the component).

#include <algorithm>
#include <memory_resource>
#include <string_view>
#include <vector>

#include "common/assert.h"
#include "nodes/types.h"

// Checks a precondition and reports a failure at the caller's location `loc`
// (every public operation takes one as its last parameter).
#define NODES_CHECK(cond, message)                                      \
    do {                                                                \
        if (!(cond)) [[unlikely]]                                       \
            ::common::assert_fail((message), loc);                      \
    } while (0)

namespace nodes::detail {

// The allocator that a graph's arrays use (the default resource for a zeroed
// graph that was never created).
inline std::pmr::memory_resource* graph_allocator(const Node_Graph* g) {
    return g->allocator ? g->allocator : std::pmr::get_default_resource();
}

// A socket gained a link. The count saturates instead of wrapping to 0.
void socket_link_added(Node_Graph* g, Socket_Handle s);
// A socket lost a link (already gone from the link array). A saturated count
// is recounted from the links.
void socket_link_removed(Node_Graph* g, Socket_Handle s);
// Exact number of links at a socket, capped at the largest count.
uint16_t socket_count_links(const Node_Graph* g, Socket_Handle s);
// Removes every link for which `pred(link)` holds, keeping the order of the
// others, lowering the counts of both ends of each removed link (asserting
// that they are in range) and renumbering the remaining links.
template <class Pred>
void remove_links_if(Node_Graph* g, Pred pred, common::Src_Loc loc);

// Unicode simple case folding of one code point.
uint32_t unicode_simple_fold(uint32_t rune);

}  // namespace nodes::detail

template <class Pred>
void nodes::detail::remove_links_if(Node_Graph* g, Pred pred, common::Src_Loc loc) {
    const size_t socket_count = g->sockets.size();
    std::vector<Socket_Handle> recount;  // saturated counts, fixed after the removal
    auto release = [&](Socket_Handle s) {
        uint16_t& c = g->sockets[s].link_count;
        if (c == 0xFFFF)
            recount.push_back(s);
        else if (c > 0)
            c--;
    };
    size_t kept = 0;
    const size_t n = g->links.size();
    for (size_t i = 0; i < n; i++) {
        const Node_Link l = g->links[i];
        if (pred(l)) {
            NODES_CHECK(l.from_socket < socket_count && l.to_socket < socket_count, "Socket handle out of bounds");
            release(l.from_socket);
            release(l.to_socket);
            continue;
        }
        g->links[kept++] = l;
    }
    if (kept == n) return;
    g->links.resize(kept);
    for (size_t i = 0; i < kept; i++) g->links[i].handle = (Link_Handle)i;
    // A socket is listed once per removed link; its count is taken once from
    // the links that remain and not lowered again.
    std::sort(recount.begin(), recount.end());
    recount.erase(std::unique(recount.begin(), recount.end()), recount.end());
    for (Socket_Handle s : recount) g->sockets[s].link_count = socket_count_links(g, s);
}
