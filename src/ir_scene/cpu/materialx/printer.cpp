// Text dumps of parsed MaterialX documents.

#include "ir_scene/cpu/materialx/printer.h"

#include <cstdio>
#include <string>

#include "common/format.h"
#include "logging/types.h"

namespace materialx {

// Where the text goes: standard output, or the string of a dump in progress.
static thread_local std::string* t_sink = nullptr;

// Sends finished text to the string in t_sink while a dump runs on this thread, or else to
// standard output. The bytes go out by length and never as a format string, so a percent sign or a
// zero byte in a document name passes through unchanged.
static void _put(const std::string& s) {
    if (t_sink) t_sink->append(s);
    else std::fwrite(s.data(), 1, s.size(), stdout);
}

static void _rule() { _put(std::string(80, '=') + "\n"); }

void mtlx_node_print(const Mtlx_Node* node, std::string_view indent) {
    if (node == nullptr) return;
    std::string nodedef = node->nodedef.empty() ? std::string() : common::format(" nodedef=%q", node->nodedef);
    _put(common::format("%sNode: %q (category=%q, type=%q%s)\n", indent, node->name, node->category, node->type,
                        nodedef));
    if (!node->inputs.empty()) {
        _put(common::format("%s  Inputs (%d):\n", indent, (int)node->inputs.size()));
        for (const Mtlx_Input& in : node->inputs) {
            // A value is printed when it was parsed or when raw text remains, so text that gave no
            // parsed value still shows up in the dump.
            std::string value = (in.value.has_value || !in.value.text.empty())
                                    ? common::format(" value=%q", in.value.text)
                                    : std::string();
            std::string conn;
            // At most one source is shown per input, and nodename wins over interfacename, which
            // wins over nodegraph. The order affects this text only: _resolve_connected tries the
            // interface name first.
            if (!in.nodename.empty()) {
                std::string out = in.output.empty() ? std::string() : common::format(".%s", in.output);
                conn = common::format(" <--- [connected to nodename=%q%s]", in.nodename, out);
            } else if (!in.interfacename.empty()) {
                conn = common::format(" <--- [interface: %q]", in.interfacename);
            } else if (!in.nodegraph.empty()) {
                conn = common::format(" <--- [nodegraph: %q]", in.nodegraph);
            }
            _put(common::format("%s    - %s (%s)%s%s\n", indent, in.name, in.type, value, conn));
        }
    }
    if (!node->outputs.empty()) {
        _put(common::format("%s  Outputs (%d):\n", indent, (int)node->outputs.size()));
        for (const Mtlx_Output& out : node->outputs) {
            std::string target = out.nodename.empty() ? std::string() : common::format(" -> nodename=%q", out.nodename);
            _put(common::format("%s    - %s (%s)%s\n", indent, out.name, out.type, target));
        }
    }
}

// Prints the interface first and then each inner node through mtlx_node_print. A null graph prints
// nothing, and the counts in the heading appear even when the lists below are empty.
void mtlx_nodegraph_print(const Mtlx_Nodegraph* g, std::string_view indent) {
    if (g == nullptr) return;
    std::string impl = g->nodedef.empty() ? std::string() : common::format(" (implements nodedef=%q)", g->nodedef);
    _put(common::format("%sNodegraph: %q%s (Nodes: %d, Inputs: %d, Outputs: %d)\n", indent, g->name, impl,
                        (int)g->nodes.size(), (int)g->inputs.size(), (int)g->outputs.size()));
    if (!g->inputs.empty()) {
        _put(common::format("%s  Interface Inputs (%d):\n", indent, (int)g->inputs.size()));
        for (const Mtlx_Input& in : g->inputs) {
            // Only the raw text decides whether a default is shown; unlike in mtlx_node_print,
            // has_value is not looked at here.
            std::string def = in.value.text.empty() ? std::string() : common::format(" default=%q", in.value.text);
            _put(common::format("%s    - %s (%s)%s\n", indent, in.name, in.type, def));
        }
    }
    if (!g->outputs.empty()) {
        _put(common::format("%s  Interface Outputs (%d):\n", indent, (int)g->outputs.size()));
        for (const Mtlx_Output& out : g->outputs) {
            std::string target = out.nodename.empty()
                                     ? std::string()
                                     : common::format(" <--- [nodename=%q, output=%q]", out.nodename, out.output);
            _put(common::format("%s    - %s (%s)%s\n", indent, out.name, out.type, target));
        }
    }
    // Two more spaces are added to the caller's indent, so inner nodes sit below their graph
    // heading at any starting depth.
    std::string inner = std::string(indent) + "  ";
    for (const Mtlx_Node& n : g->nodes) mtlx_node_print(&n, inner);
}

// Nodedefs are only counted in the heading; the nodes and nodegraphs are printed in full, in
// document order.
void mtlx_document_print(const Mtlx_Document* doc) {
    if (doc == nullptr) return;
    _rule();
    _put(common::format("=== MaterialX Document (version=%q, colorspace=%q) ===\n", doc->version, doc->colorspace));
    _put(common::format("=== Top-level Nodes: %d, Nodegraphs: %d, NodeDefs: %d ===\n", (int)doc->nodes.size(),
                        (int)doc->nodegraphs.size(), (int)doc->nodedefs.size()));
    _rule();
    if (!doc->nodes.empty()) {
        _put(common::format("Top-level Nodes (%d):\n", (int)doc->nodes.size()));
        for (const Mtlx_Node& n : doc->nodes) mtlx_node_print(&n, "  ");
    }
    if (!doc->nodegraphs.empty()) {
        _put(common::format("\nNodegraphs (%d):\n", (int)doc->nodegraphs.size()));
        for (const Mtlx_Nodegraph& g : doc->nodegraphs) mtlx_nodegraph_print(&g, "  ");
    }
    _rule();
}

// Captures the text of mtlx_document_print by pointing the thread's sink at `out` for the length
// of the call. The earlier sink is put back rather than cleared, so a dump started inside another
// one leaves the outer one still collecting. As t_sink is thread_local, dumps on different threads
// do not mix.
void mtlx_document_dump(const Mtlx_Document* document, std::string& out, logging::Verbosity) {
    std::string* previous = t_sink;
    t_sink = &out;
    mtlx_document_print(document);
    t_sink = previous;
}

}  // namespace materialx
